// The window program as a separate process: the informational options and the single
// instance. Each test gets its own runtime directory, so the lock is private to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Progr_1/program_start.h"
#include "link/exit_codes.h"

namespace zelmarind {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  bool exited = false;  // false: still running when the deadline came (then killed)
  int code = -1;
  std::string output;  // stdout and stderr together
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = (std::filesystem::temp_directory_path() / "zelmarind-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(runtime_.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }

  Outcome Start(std::vector<std::string> args, std::chrono::milliseconds deadline) const {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::setenv("ZELMARIND_COM1", (runtime_ + "/no-such-tty").c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(ZELMARIND_BIN)};
      for (std::string& arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(ZELMARIND_BIN, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    Outcome run;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        run.exited = true;
        break;
      }
      std::this_thread::sleep_for(10ms);  // waiting for another process; no event to wait on
    }
    if (!run.exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      run.code = WEXITSTATUS(status);
    }
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0)
      run.output.append(chunk, chunk + n);
    ::close(out[0]);
    return run;
  }

  std::string runtime_;
};

TEST_F(AppTest, HelpAndVersionPrintAndExitFirst) {
  std::optional<InstanceLock> held;  // they work beside a running instance too
  std::string reason;
  ASSERT_EQ(InstanceLock::Acquire(runtime_ + "/zelmarind.lock", held, reason),
            InstanceLock::Result::Acquired);
  const Outcome help = Start({"--help"}, 10s);
  ASSERT_TRUE(help.exited);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.output.find("Usage: zelmarind"), std::string::npos);
  EXPECT_NE(help.output.find("another instance is running"), std::string::npos);
  const Outcome version = Start({"--version"}, 10s);
  ASSERT_TRUE(version.exited);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.output.rfind("zelmarind ", 0), 0u);
}

TEST_F(AppTest, SecondInstanceEndsAtOnceAndSilently) {
  // Without the lock held, the same start keeps running (its window waits for the operator):
  // this is what makes the quick end below mean something.
  const Outcome alone = Start({}, 1500ms);
  EXPECT_FALSE(alone.exited);

  std::optional<InstanceLock> held;
  std::string reason;
  ASSERT_EQ(InstanceLock::Acquire(runtime_ + "/zelmarind.lock", held, reason),
            InstanceLock::Result::Acquired);
  const auto started = std::chrono::steady_clock::now();
  const Outcome second = Start({}, 10s);
  ASSERT_TRUE(second.exited);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(second.code, kExitWritten);
  EXPECT_EQ(second.output, "");

  const Outcome unattended = Start({"4,1,image.bin"}, 10s);
  ASSERT_TRUE(unattended.exited);
  EXPECT_EQ(unattended.code, kExitOtherInstance);
  EXPECT_EQ(unattended.output, "");
}

}  // namespace
}  // namespace zelmarind
