// The station's PORT arguments: every form a port may be named by, and the same port named
// twice in two different forms, on a fake catalogue whose by-id names are real links in a
// scratch folder.
#include "cli/port_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/english_texts.h"
#include "tests/support/temp_dir.h"

namespace zelmarind::testing {
namespace {

using namespace zelmarind::station;

// Each test runs on a fresh fixture: empty files stand for the device nodes, symbolic links under
// by-id lead to them, and ports_ holds the matching catalogue records.
class PortArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyUSB2"})
      dir_.Write(node, "");
    // The folder must exist before AddPort runs, because create_symlink makes no parent folders.
    std::filesystem::create_directories(dir_.Path("by-id"));
    // Bridges A and B share the serial CLONE, so it cannot pick one port, while C77 belongs to
    // ttyUSB2 alone. The variable set below gives ttyUSB2 one more name, the number 3.
    AddPort("ttyUSB0", "usb-A-if00-port0", "CLONE", "Bridge A");
    AddPort("ttyUSB1", "usb-B-if00-port0", "CLONE", "Bridge B");
    AddPort("ttyUSB2", "usb-C-if00-port0", "C77", "Bridge C");
    ::setenv("ZELMARIND_COM3", dir_.Path("ttyUSB2").c_str(), 1);
  }
  // The environment belongs to the whole process, so the variable would otherwise outlive this
  // test and its folder.
  void TearDown() override { ::unsetenv("ZELMARIND_COM3"); }

  void AddPort(const std::string& node, const std::string& by_id, const std::string& serial,
               const std::string& description) {
    // A relative link target is resolved from the link's own folder: by-id/usb-A-if00-port0 holds
    // ../ttyUSB0, which is ttyUSB0 directly under dir_.
    std::filesystem::create_symlink("../" + node, dir_.Path("by-id/" + by_id));
    PortInfo p;
    p.node = dir_.Path(node);
    p.by_id = dir_.Path("by-id/" + by_id);
    p.serial = serial;
    p.description = description;
    ports_.push_back(p);
  }

  // Returns the error text, empty on success. The catalogue is handed over as a callback, so
  // listed_ counts how often the parser asks for it.
  std::string Parse(const std::vector<std::string>& args, std::vector<PortArg>& out) {
    return ParsePortArgs(
        args,
        [this] {
          ++listed_;
          return ports_;
        },
        out, zelmarind::testing::EnglishTexts());
  }

  TempDir dir_;
  std::vector<PortInfo> ports_;
  int listed_ = 0;
};

TEST_F(PortArgs, ByIdNamesAndSerialNumbersOpenTheirPortsStableName) {
  std::vector<PortArg> out;
  ASSERT_EQ(Parse({"usb-A-if00-port0", "C77", dir_.Path("ttyUSB1")}, out), "");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].device, dir_.Path("by-id/usb-A-if00-port0"));
  EXPECT_EQ(out[0].by_id, dir_.Path("by-id/usb-A-if00-port0"));
  EXPECT_EQ(out[1].device, dir_.Path("by-id/usb-C-if00-port0"));
  EXPECT_EQ(out[1].by_id, dir_.Path("by-id/usb-C-if00-port0"));
  EXPECT_EQ(out[1].text, "C77");
  // A path is kept as typed, even though usb-B-if00-port0 links to the same node; names and
  // serials become the by-id path instead.
  EXPECT_EQ(out[2].device, dir_.Path("ttyUSB1"));
  EXPECT_EQ(listed_, 1) << "the catalogue is listed once for all names";
}

TEST_F(PortArgs, NumbersAndPathsNeverListTheCatalogue) {
  std::vector<PortArg> out;
  ASSERT_EQ(Parse({"3", dir_.Path("ttyUSB0")}, out), "");
  EXPECT_EQ(out[0].device, dir_.Path("ttyUSB2"));
  EXPECT_EQ(out[0].number, 3);
  EXPECT_EQ(listed_, 0);
}

TEST_F(PortArgs, NamesThatMatchNoPortOrSeveralAreRefused) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> error_has;
  } const cases[] = {
      {{"nothing"}, {"no port has the name or serial number 'nothing'"}},
      {{"1", "CLONE"},
       {"'CLONE' matches several ports", dir_.Path("by-id/usb-A-if00-port0") + "  Bridge A",
        dir_.Path("by-id/usb-B-if00-port0") + "  Bridge B"}},
      {{"usb-A"}, {"no port has"}},  // a part of a name is no name
      {{"9"}, {"PORT must be 1 to 8"}},
  };
  for (const auto& c : cases) {
    // The last argument is the one the expected error is about, so it labels the case.
    SCOPED_TRACE(c.args.back());
    std::vector<PortArg> out;
    const std::string error = Parse(c.args, out);
    for (const std::string& part : c.error_has)
      EXPECT_NE(error.find(part), std::string::npos) << error;
  }
}

TEST_F(PortArgs, APortNamedTwiceInTwoFormsIsFound) {
  // The two texts differ in each case, so comparing arguments as typed would miss the clash. For 3
  // and C77, the environment and the serial's by-id link both end at ttyUSB2.
  const std::vector<std::vector<std::string>> cases = {
      {dir_.Path("ttyUSB0"), "usb-A-if00-port0"},                 // its node and its by-id name
      {"usb-C-if00-port0", "C77"},                                // its by-id name and its serial
      {"3", "C77"},                                               // its number and its serial
      {dir_.Path("by-id/usb-B-if00-port0"), "usb-B-if00-port0"},  // by-id path and name
      {"C77", "1", dir_.Path("ttyUSB2")},                         // serial and node, apart
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " / " + args.back());
    std::vector<PortArg> out;
    const std::string error = Parse(args, out);
    EXPECT_NE(error.find("name the same port"), std::string::npos) << error;
    // The later of the two clashing arguments must be quoted. In the last case an unrelated 1
    // stands between them, so comparing neighbours alone would not find the pair.
    EXPECT_NE(error.find("'" + args.back() + "'"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace zelmarind::testing
