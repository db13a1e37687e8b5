// The trace of zelmarind-cli's writes: a trace that stops, at its limit or on a failed write,
// is told once and leaves the write's outcome and exit code as they would be without it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sim_ports.h"
#include "tests/support/temp_dir.h"

namespace zelmarind::testing {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(TraceOfAWrite, AStoppedTraceIsToldOnceAndTheWriteEndsAsItWould) {
  struct Case {
    const char* what;
    std::vector<std::string> options;  // FILE stands for the trace file of the case
    const char* told;                  // what the one line on standard error says
  };
  const Case cases[] = {
      {"limit", {"--trace", "FILE", "--trace-limit", "2K"}, "has reached its limit of 2048 bytes"},
      {"full disk", {"--trace", "/dev/full"}, "cannot write it: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    // 40 data frames: far more trace than 2 KiB.
    std::string image(640, '\x11');
    image[2] = '\x05';
    const std::string image_path = dir.Write("image.bin", image);
    const std::string trace = dir.Path("line.trace");
    Sims sims(1, {"--once", "--turnaround", "0"});
    std::vector<std::string> args;
    for (const std::string& option : c.options)
      args.push_back(option == "FILE" ? trace : option);
    args.insert(args.end(), {sims.paths()[0], image_path});
    ChildProcess cli(ZELMARIND_CLI, args, {"ZELMARIND_LANG=en"});
    std::string out;
    std::string err;
    EXPECT_EQ(cli.Wait(30s, &out, &err), 0) << err;
    EXPECT_EQ(sims.process().Wait(10s), 0) << "the image did not arrive whole";
    EXPECT_EQ(Count(err, "zelmarind-cli: --trace: "), 1u) << err;
    EXPECT_NE(err.find(c.told), std::string::npos) << err;
    if (c.options[1] == "FILE") {
      const std::string text = ReadAll(trace);
      ASSERT_FALSE(text.empty());
      EXPECT_LE(text.size(), 2048u + 80u);
      const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
      EXPECT_NE(last.find(" - stopped: the trace has reached its limit of 2048 bytes\n"),
                std::string::npos)
          << last;
    }
  }
}

TEST(TraceOfAWrite, ALimitThatIsNoSizeOrWithoutATraceIsAUsageError) {
  const TempDir dir;
  for (const char* limit : {"0", "12Q", "1.5M", ""}) {
    SCOPED_TRACE(limit);
    ChildProcess cli(ZELMARIND_CLI,
                     {"--trace", dir.Path("line.trace"), "--trace-limit", limit, "1", "x.bin"},
                     {"ZELMARIND_LANG=en"});
    std::string err;
    EXPECT_EQ(cli.Wait(10s, nullptr, &err), 4);
    EXPECT_NE(err.find("--trace-limit needs a size"), std::string::npos) << err;
  }
  ChildProcess cli(ZELMARIND_CLI, {"--trace-limit", "1M", "1", "x.bin"}, {"ZELMARIND_LANG=en"});
  std::string err;
  EXPECT_EQ(cli.Wait(10s, nullptr, &err), 4);
  EXPECT_NE(err.find("--trace-limit goes only with --trace"), std::string::npos) << err;
}

}  // namespace
}  // namespace zelmarind::testing
