// The command-line writer's port commands: the pure choices on a fake catalogue, and the
// real program against adapters that umockdev presents.
#include "app/cli_ports.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/CommPort/mock_ports.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;

PortInfo Port(std::string node, std::string by_id, std::string serial, std::string description) {
  PortInfo p;
  p.node = std::move(node);
  p.by_id = by_id.empty() ? "" : "/dev/serial/by-id/" + by_id;
  p.serial = std::move(serial);
  p.description = std::move(description);
  p.model = p.description;
  if (!p.serial.empty()) {
    p.vendor_id = "0403";
    p.product_id = "6001";
  }
  return p;
}

// Two adapters of one batch that share a serial number, as cheap clones do, and one apart.
const std::vector<PortInfo> kPorts{
    Port("/dev/ttyUSB0", "usb-A-if00-port0", "CLONE", "Bridge A"),
    Port("/dev/ttyUSB1", "usb-B-if00-port0", "CLONE", "Bridge B"),
    Port("/dev/ttyUSB2", "usb-C-if00-port0", "C77", "Bridge C"),
    Port("/dev/ttyS4", "", "", "Serial port ttyS4"),
};

TEST(CliPorts, APortIsFoundByItsByIdNameOrAnUnambiguousSerialNumber) {
  struct Case {
    const char* name;
    bool found;
    const char* device;     // when found
    const char* error_has;  // when not
  };
  const Case cases[] = {
      {"usb-B-if00-port0", true, "/dev/serial/by-id/usb-B-if00-port0", ""},
      {"C77", true, "/dev/serial/by-id/usb-C-if00-port0", ""},
      {"CLONE", false, "", "matches several ports"},
      {"c77", false, "", "no port has"},
      {"nothing", false, "", "--list-ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string device, error;
    EXPECT_EQ(cli::FindPortByName(c.name, kPorts, device, error), c.found);
    if (c.found) {
      EXPECT_EQ(device, c.device);
    } else {
      EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
    }
  }
  // Several matches are listed, so the user can pick one by path.
  std::string device, error;
  cli::FindPortByName("CLONE", kPorts, device, error);
  EXPECT_NE(error.find("/dev/serial/by-id/usb-A-if00-port0  Bridge A"), std::string::npos);
  EXPECT_NE(error.find("/dev/serial/by-id/usb-B-if00-port0  Bridge B"), std::string::npos);
}

TEST(CliPorts, AnAssignmentStoresTheByIdNameWhereThereIsOne) {
  struct Case {
    const char* device;
    bool ok;
    const char* stored;
  };
  const Case cases[] = {
      {"/dev/ttyUSB2", true, "/dev/serial/by-id/usb-C-if00-port0"},
      {"C77", true, "/dev/serial/by-id/usb-C-if00-port0"},
      {"/dev/ttyS4", true, "/dev/ttyS4"},
      {"/dev/ttyUSB9", true, "/dev/ttyUSB9"},  // not plugged in now: kept as given
      {"CLONE", false, ""},
      {"ttyUSB0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    std::string stored, error;
    EXPECT_EQ(cli::DeviceToAssign(c.device, kPorts, stored, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(stored, c.stored);
    }
  }
}

TEST(CliPorts, TheListNamesTheComNumbersThatOpenEachPort) {
  ::unsetenv("ZELMARIND_COM2");
  ::setenv("ZELMARIND_COM5", "/dev/ttyS4", 1);
  const PortAssignments a = PortAssignments::Parse(
      "[ports]\nCOM2=/dev/serial/by-id/usb-C-if00-port0\nCOM3=/dev/ttyUSB0\n", "ports.ini");
  EXPECT_EQ(cli::ComNumbersFor(kPorts[2], a), "COM 2");
  EXPECT_EQ(cli::ComNumbersFor(kPorts[0], a), "COM 3");
  EXPECT_EQ(cli::ComNumbersFor(kPorts[3], a), "COM 5");
  EXPECT_EQ(cli::ComNumbersFor(kPorts[1], a), "");
  const std::string table = cli::PortTable(kPorts, a);
  EXPECT_NE(table.find("COM 2  /dev/ttyUSB2  usb-C-if00-port0  Bridge C"), std::string::npos)
      << table;
  const std::string json = cli::PortsJson({kPorts[2], kPorts[3]}, a);
  ::unsetenv("ZELMARIND_COM5");
  EXPECT_EQ(json,
            "[{\"com\":[2],\"node\":\"/dev/ttyUSB2\",\"by_id\":\"/dev/serial/by-id/usb-C-if00-"
            "port0\",\"by_path\":\"\",\"description\":\"Bridge C\",\"vendor_id\":\"0403\","
            "\"product_id\":\"6001\",\"serial\":\"C77\",\"driver\":\"\",\"latency_timer\":\"\"},"
            "{\"com\":[5],\"node\":\"/dev/ttyS4\",\"by_id\":\"\",\"by_path\":\"\","
            "\"description\":\"Serial port ttyS4\",\"vendor_id\":\"\",\"product_id\":\"\","
            "\"serial\":\"\",\"driver\":\"\",\"latency_timer\":\"\"}]");
  EXPECT_EQ(cli::PortsJson({}, a), "[]");
}

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

CliRun RunCli(const std::vector<std::string>& args, const std::string& config) {
  ChildProcess cli(ZELMARIND_CLI, args, {"XDG_CONFIG_HOME=" + config});
  CliRun run;
  run.code = cli.Wait(30s, &run.out, &run.err);
  return run;
}

TEST(CliPorts, TheProgramListsAssignsAndFindsTheAdaptersUdevKnows) {
  MockPorts mock;
  mock.AddUsb(FtdiAdapter());
  mock.AddUsb(CdcAcmDevice());
  mock.AddTtyS("ttyS0", 0);
  TempDir config;

  const CliRun json = RunCli({"--list-ports", "--json"}, config.path());
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_EQ(json.out.substr(json.out.size() - 2), "]\n");
  EXPECT_NE(json.out.find("\"node\":\"/dev/ttyACM0\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"serial\":\"A50285BI\""), std::string::npos) << json.out;
  // The latency timer where the driver has one: ftdi_sio's, in ms; cdc_acm has none.
  EXPECT_NE(json.out.find("\"driver\":\"ftdi_sio\",\"latency_timer\":\"16\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"driver\":\"cdc_acm\",\"latency_timer\":\"\""), std::string::npos)
      << json.out;
  EXPECT_EQ(json.out.find("ttyS0"), std::string::npos) << json.out;

  // By serial number; the file then holds the by-id name, and the table shows COM 2.
  const CliRun assign = RunCli({"--assign", "2", "A50285BI"}, config.path());
  ASSERT_EQ(assign.code, 0) << assign.err;
  std::ifstream file(config.Path("zelmarind/ports.ini"));
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(),
            "[ports]\nCOM2=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n");
  const CliRun table = RunCli({"--list-ports"}, config.path());
  EXPECT_NE(table.out.find("COM 2  /dev/ttyUSB0  usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("0403:6001  16 ms\n"), std::string::npos) << table.out;

  // A write to a port named by its serial number goes to that port's by-id name (which the
  // testbed has no real line behind, so the opening itself fails there).
  const CliRun write =
      RunCli({"CC0042", ZELMARIND_SOURCE_DIR "/tools/sample/demo.hex"}, config.path());
  EXPECT_EQ(write.code, 5) << write.err;
  EXPECT_NE(write.err.find("usb-Bench_Labs_Controller_Console_CC0042-if00"), std::string::npos)
      << write.err;

  // A damaged line is reported before anything else happens, naming file and line.
  config.Write("zelmarind/ports.ini", "[ports]\nCOM12=/dev/ttyUSB0\n");
  const CliRun damaged = RunCli({"--list-ports"}, config.path());
  EXPECT_EQ(damaged.code, 0);
  EXPECT_NE(damaged.err.find(config.Path("zelmarind/ports.ini") + ", line 2"), std::string::npos)
      << damaged.err;
}

}  // namespace
}  // namespace zelmarind::testing

int main(int argc, char** argv) {
  return zelmarind::testing::MockPortsMain(argc, argv, UMOCKDEV_WRAPPER);
}
