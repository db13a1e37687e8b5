// The tool on modelled serial adapters: zelmarind-sim --adapter plays the adapter's data path
// on a pseudo-terminal, and the preloaded shim answers as the adapter's driver would. Each
// case is a fault that a pseudo-terminal alone never shows: the final frame cut by restored
// line settings, an acknowledgement purged with the echo, the latency timer left at 16 ms.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "CommPort/line_settings.h"
#include "engine/link_driver.h"
#include "tests/support/child_process.h"
#include "texts/language.h"
#include "tools/adapter_model/adapter_state.h"

namespace {

using namespace std::chrono_literals;
using zelmarind::testing::ChildProcess;
namespace model = zelmarind::model;

std::filesystem::path TempDir() {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zelmarind-adapter-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// By default a 512-byte image: 32 data frames and the final frame, a few seconds at 9600 baud.
std::string ImageFile(int size = 512) {
  const auto path = (TempDir() / ("image-" + std::to_string(size) + ".bin")).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < size; ++i)
    out.put(static_cast<char>((i * 37 + 11) & 0xFF));
  return path;
}

// The preload for the tool: the sanitizer runtime first when there is one (it insists), then
// whatever the test itself runs under (umockdev's library, say), then the shim.
std::string Preload() {
  std::string list = ZELMARIND_SANITIZER_RUNTIME;
  if (const char* inherited = std::getenv("LD_PRELOAD"); inherited && *inherited) {
    std::string rest = inherited;
    if (!list.empty() && rest.find(list) != std::string::npos)
      rest.erase(rest.find(list), list.size());
    list += (list.empty() ? "" : " ") + rest;
  }
  return list + (list.empty() ? "" : " ") + ZELMARIND_ADAPTER_SHIM;
}

struct Model {
  const char* name;
  std::vector<std::string> sim_args;
  int image_size = 512;
  std::vector<std::string> cli_env = {};  // besides the preload and the state file
};

void PrintTo(const Model& m, std::ostream* os) {
  *os << m.name;
}

// One write of the command-line tool through a modelled adapter.
struct Outcome {
  int cli_code = -1;
  std::string cli_err;
  int sim_code = -1;
  std::string summary;
  long retries = -1;
  bool whole = false;
  std::uint64_t under_other_framing = 0;
  std::uint32_t lowest_latency = 0;
  std::uint32_t latency_after = 0;
  std::uint64_t damaged_dropped = 0;
  std::uint64_t damaged_passed = 0;
};

Outcome WriteThrough(const Model& m) {
  const std::string state_path = (TempDir() / (std::string(m.name) + ".state")).string();
  // The controller's own retry interval (500 ms): a loaded machine may hold up either side
  // for a while, and only a lost answer may count as one.
  std::vector<std::string> args = {"--once", "--idle-exit", "3", "--adapter-state", state_path};
  args.insert(args.end(), m.sim_args.begin(), m.sim_args.end());
  ChildProcess sim(ZELMARIND_SIM, args);
  const auto path = sim.ReadLine(false, 5s);
  if (!path)
    throw std::runtime_error("the simulator printed no path");

  Outcome o;
  {
    std::vector<std::string> env = {"LD_PRELOAD=" + Preload(),
                                    std::string(model::kStateVariable) + "=" + state_path};
    env.insert(env.end(), m.cli_env.begin(), m.cli_env.end());
    ChildProcess cli(ZELMARIND_CLI, {"--timeout", "5", *path, ImageFile(m.image_size)}, env);
    o.cli_code = cli.Wait(60s, nullptr, &o.cli_err);
  }
  o.sim_code = sim.Wait(10s, &o.summary);
  std::smatch match;
  if (std::regex_search(o.summary, match, std::regex("retries (\\d+)")))
    o.retries = std::stol(match[1]);
  o.whole = o.summary.find("image whole") != std::string::npos;

  model::State* state = model::MapState(state_path.c_str(), false);
  if (state == nullptr)
    throw std::runtime_error("no adapter state");
  const model::Slot& slot = state->slots[0];
  o.under_other_framing = slot.bytes_under_other_framing.load();
  o.lowest_latency = slot.lowest_latency_ms.load();
  o.latency_after = slot.latency_ms.load();
  o.damaged_dropped = slot.damaged_dropped.load();
  o.damaged_passed = slot.damaged_passed.load();
  ::munmap(state, sizeof *state);
  return o;
}

class OnAdapter : public ::testing::TestWithParam<Model> {};

// The write is reported as written only once the final frame, the one with the image's sum,
// has left the adapter with the line's own settings; and no acknowledgement the controller
// sent is thrown away with the tool's echo, so it never has to ask again.
TEST_P(OnAdapter, TheFinalFrameLeavesWholeAndNoAcknowledgementIsLost) {
  const Outcome o = WriteThrough(GetParam());
  EXPECT_EQ(o.cli_code, 0) << o.cli_err;
  EXPECT_EQ(o.under_other_framing, 0u) << "bytes of the final frame left after the settings "
                                          "were restored";
  EXPECT_TRUE(o.whole) << o.summary;
  EXPECT_EQ(o.sim_code, 0) << o.summary;
  EXPECT_EQ(o.retries, 0) << o.summary;
}

INSTANTIATE_TEST_SUITE_P(
    Models, OnAdapter,
    ::testing::Values(Model{"FtdiLowLatency", {"--adapter", "ftdi"}},
                      Model{"FtdiRefusedTurnaround2ms",
                            {"--adapter", "ftdi", "--refuse-low-latency"}},
                      Model{"FtdiRefusedTurnaround300us",
                            {"--adapter", "ftdi", "--refuse-low-latency", "--turnaround", "0.3"}},
                      Model{"FtdiRefusedTurnaround5ms",
                            {"--adapter", "ftdi", "--refuse-low-latency", "--turnaround", "5"}},
                      Model{"FtdiRefusedNoLineStatus",
                            {"--adapter", "ftdi", "--refuse-low-latency", "--line-status", "none"}},
                      Model{"Ch341", {"--adapter", "ch341"}},
                      Model{"UartTrigger1", {"--adapter", "uart", "--fifo-trigger", "1"}},
                      Model{"UartTrigger8", {"--adapter", "uart", "--fifo-trigger", "8"}}),
    [](const auto& p) { return std::string(p.param.name); });

// ftdi_sio answers the low-latency flag with a 1 ms latency timer; the flag stays on the
// device, so the tool gives the old flags back when it closes.
TEST(AdapterLatency, LowLatencyIsAskedForAndGivenBackAtClose) {
  const Outcome honoured = WriteThrough({"LatencyHonoured", {"--adapter", "ftdi"}});
  EXPECT_EQ(honoured.cli_code, 0) << honoured.cli_err;
  EXPECT_EQ(honoured.lowest_latency, model::kLowLatencyMs);
  EXPECT_EQ(honoured.latency_after, model::kDefaultLatencyMs);

  // A refusal is no reason to fail the write.
  const Outcome refused =
      WriteThrough({"LatencyRefused", {"--adapter", "ftdi", "--refuse-low-latency"}});
  EXPECT_EQ(refused.cli_code, 0) << refused.cli_err;
  EXPECT_EQ(refused.lowest_latency, model::kDefaultLatencyMs);
  EXPECT_TRUE(refused.whole) << refused.summary;
}

// A byte that came in with a parity error, as each driver family hands it to the tool given
// the input flags, after the kernel's own code (model::DeliverDamaged cites it).
TEST(DamagedByte, EachDriverFamilyHandsItOnAsTheKernelDoes) {
  using model::Delivered;
  using model::Family;
  struct Case {
    Family family;
    tcflag_t iflag;
    Delivered expected;
  };
  const Case cases[] = {
      // The tool's flags today: no INPCK, so nobody looks at the error.
      {Family::Uart, IGNPAR, Delivered::AsIs},
      {Family::Ftdi, IGNPAR, Delivered::AsIs},
      {Family::Ch341, IGNPAR, Delivered::AsIs},
      // The flags the tool set before: the 8250 drops the byte, the USB drivers do not.
      {Family::Uart, INPCK | IGNPAR, Delivered::Dropped},
      {Family::Ftdi, INPCK | IGNPAR, Delivered::AsIs},
      {Family::Ch341, INPCK | IGNPAR, Delivered::AsIs},
      // INPCK alone: n_tty puts a NUL in its place, or marks it with PARMRK.
      {Family::Uart, INPCK, Delivered::Zero},
      {Family::Ftdi, INPCK, Delivered::Zero},
      {Family::Uart, INPCK | PARMRK, Delivered::Marked},
      {Family::Ftdi, INPCK | PARMRK, Delivered::Marked},
      // PARMRK ends real-raw mode, so n_tty itself drops it for IGNPAR.
      {Family::Ftdi, INPCK | IGNPAR | PARMRK, Delivered::Dropped},
      // ch341 never flags a byte.
      {Family::Ch341, INPCK | PARMRK, Delivered::AsIs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model::DeliverDamaged(c.family, c.iflag), c.expected)
        << "family " << static_cast<int>(c.family) << ", iflag " << std::oct << c.iflag;
  }

  // The flags the tool sets for its line let a damaged byte through unchanged on every driver:
  // a dropped one would shift every frame after it, on some adapters only.
  termios t{};
  zelmarind::ApplyLineSettings(t, *zelmarind::ParseLineSettings(zelmarind::kLineSettings));
  for (const Family family : {Family::Uart, Family::Ftdi, Family::Ch341})
    EXPECT_EQ(model::DeliverDamaged(family, t.c_iflag), Delivered::AsIs)
        << "family " << static_cast<int>(family) << ", iflag " << std::oct << t.c_iflag;
}

// One damaged byte in a reply of the controller's, on a write of a 64-byte image (4 data
// frames and the final frame).
struct DamagedReply {
  const char* name;
  std::vector<std::string> sim_args;
  bool old_input_flags;  // the shim records INPCK, as the tool set it before
  int code;              // the tool's exit code
  bool whole;            // the controller got the image whole
  long retries;          // frames the controller received again
  std::uint64_t dropped;
};

void PrintTo(const DamagedReply& c, std::ostream* os) {
  *os << c.name;
}

class DamagedReplyOnAdapter : public ::testing::TestWithParam<DamagedReply> {};

TEST_P(DamagedReplyOnAdapter, EndsAsTheDamagedBytePassedOnDecides) {
  const DamagedReply& c = GetParam();
  Model m{c.name, c.sim_args, 64};
  if (c.old_input_flags)
    m.cli_env.push_back(std::string(model::kForceInpckVariable) + "=1");
  const Outcome o = WriteThrough(m);
  EXPECT_EQ(o.cli_code, c.code) << o.cli_err;
  EXPECT_EQ(o.whole, c.whole) << o.summary;
  if (c.whole) {
    EXPECT_EQ(o.retries, c.retries) << o.summary;
  }
  EXPECT_EQ(o.damaged_dropped, c.dropped);
  EXPECT_EQ(o.damaged_passed, 1u - c.dropped) << "the damaged byte never reached the adapter";
}

// Byte 5 of an acknowledgement is the image version: passed on damaged, it reads as the
// controller refusing the version (exit code 2); the controller, which never meant to, asks
// again until it has heard nothing for a second. Byte 6 is the offset: the acknowledgement
// names another frame, and the tool sends the frame again. A damaged command byte makes the
// request no request; the controller asks again. Under the old input flags the UART drops the
// byte instead, the acknowledgement runs into the next frame, and only the controller's retry
// (500 ms) gets the write going again: the same line ends otherwise than on a USB adapter.
INSTANTIATE_TEST_SUITE_P(
    Models, DamagedReplyOnAdapter,
    ::testing::Values(
        DamagedReply{"FtdiAckVersion",
                     {"--adapter", "ftdi", "--damage", "ack:3:5", "--idle-exit", "1"},
                     false,
                     2,
                     false,
                     0,
                     0},
        DamagedReply{"Ch341AckVersion",
                     {"--adapter", "ch341", "--damage", "ack:3:5", "--idle-exit", "1"},
                     false,
                     2,
                     false,
                     0,
                     0},
        DamagedReply{"UartAckVersion",
                     {"--adapter", "uart", "--damage", "ack:3:5", "--idle-exit", "1"},
                     false,
                     2,
                     false,
                     0,
                     0},
        DamagedReply{
            "FtdiAckOffset", {"--adapter", "ftdi", "--damage", "ack:3:6"}, false, 0, true, 1, 0},
        DamagedReply{
            "Ch341AckOffset", {"--adapter", "ch341", "--damage", "ack:3:6"}, false, 0, true, 1, 0},
        DamagedReply{
            "UartAckOffset", {"--adapter", "uart", "--damage", "ack:3:6"}, false, 0, true, 1, 0},
        DamagedReply{
            "FtdiRequest", {"--adapter", "ftdi", "--damage", "request:1:4"}, false, 0, true, 0, 0},
        DamagedReply{
            "UartRequest", {"--adapter", "uart", "--damage", "request:1:4"}, false, 0, true, 0, 0},
        DamagedReply{"FtdiAckVersionOldFlags",
                     {"--adapter", "ftdi", "--damage", "ack:3:5", "--idle-exit", "1"},
                     true,
                     2,
                     false,
                     0,
                     0},
        DamagedReply{"UartAckVersionOldFlags",
                     {"--adapter", "uart", "--damage", "ack:3:5", "--idle-exit", "1"},
                     true,
                     0,
                     true,
                     2,
                     1}),
    [](const auto& p) { return std::string(p.param.name); });

// A station keeps its ports open for unit after unit; where the ftdi driver kept its 16 ms
// latency timer, each port says so once, when it opens, not at every unit, in the station's
// language, and says nothing where the timer went down to 1 ms. Each opening reads the timer
// once: the port reads it, and the front end only words what the port found.
TEST(AdapterLatency, TheStationNotesAKeptLatencyTimerOncePerOpeningPerPort) {
  const auto image = ImageFile(64);
  struct Case {
    bool refused;
    const char* language;
    const char* note;   // how the note begins after "[port] ", in that language
    const char* other;  // how it would begin in the other language
  };
  const Case cases[] = {
      {true, "en", "The adapter on {0} delivers", "Адаптер на {0} отдаёт"},
      {true, "ru", "Адаптер на {0} отдаёт", "The adapter on {0} delivers"},
      {false, "en", "The adapter on {0} delivers", "Адаптер на {0} отдаёт"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refused ? "low latency refused, " : "low latency honoured, ") +
                 c.language);
    const std::string state_path = (TempDir() / "station.state").string();
    std::vector<std::string> sim_args = {"--ports",  "2",         "--adapter-state",
                                         state_path, "--adapter", "ftdi"};
    if (c.refused)
      sim_args.push_back("--refuse-low-latency");
    ChildProcess sim(ZELMARIND_SIM, sim_args);
    const auto first = sim.ReadLine(false, 5s);
    const auto second = sim.ReadLine(false, 5s);
    ASSERT_TRUE(first && second);
    ChildProcess cli(
        ZELMARIND_CLI, {"--repeat", "--timeout", "5", *first, *second, image},
        {"LD_PRELOAD=" + Preload(), std::string(model::kStateVariable) + "=" + state_path,
         std::string("ZELMARIND_LANG=") + c.language});
    // Two boards on each port: the simulator's controller asks again after each write.
    std::string err;
    int written = 0;
    const std::string written_word =
        std::string(c.language) == "ru" ? "] записан (" : "] written (";
    while (written < 4) {
      const auto line = cli.ReadLine(true, 30s);
      if (!line)
        break;
      err += *line + "\n";
      written += line->find(written_word) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(written, 4) << err;
    cli.Signal(SIGINT);
    std::string rest;
    cli.Wait(10s, nullptr, &rest);
    err += rest;
    sim.Signal(SIGTERM);
    sim.Wait(10s);
    model::State* state = model::MapState(state_path.c_str(), false);
    ASSERT_NE(state, nullptr);
    for (int slot = 0; slot < 2; ++slot) {
      const std::string& port = slot == 0 ? *first : *second;
      const auto count = [&](const char* start) {
        const std::string note = "[" + port + "] " + zelmarind::Fill(start, {port});
        std::size_t n = 0;
        for (auto at = err.find(note); at != std::string::npos; at = err.find(note, at + 1))
          ++n;
        return n;
      };
      EXPECT_EQ(count(c.note), c.refused ? 1u : 0u) << err;
      EXPECT_EQ(count(c.other), 0u) << err;
      EXPECT_EQ(state->slots[slot].latency_reads.load(), 1u) << "one read for the one opening";
    }
    ::munmap(state, sizeof *state);
    if (c.refused) {
      EXPECT_NE(err.find("ATTR{latency_timer}=\"1\""), std::string::npos) << err;
    }
  }
}

}  // namespace
