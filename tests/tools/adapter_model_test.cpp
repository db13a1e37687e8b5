// The tool on modelled serial adapters: zelmarind-sim --adapter plays the adapter's data path
// on a pseudo-terminal, and the preloaded shim answers as the adapter's driver would. Each
// case is a fault that a pseudo-terminal alone never shows: the final frame cut by restored
// line settings, an acknowledgement purged with the echo, the latency timer left at 16 ms.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/child_process.h"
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

// A 512-byte image: 32 data frames and the final frame, a few seconds at 9600 baud.
std::string ImageFile() {
  const auto path = (TempDir() / "image.bin").string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < 512; ++i)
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
    ChildProcess cli(
        ZELMARIND_CLI, {"--timeout", "5", *path, ImageFile()},
        {"LD_PRELOAD=" + Preload(), std::string(model::kStateVariable) + "=" + state_path});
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

}  // namespace
