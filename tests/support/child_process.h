// Test support: start a program with its output on pipes, read lines with a deadline, send
// signals, collect the exit code. Header-only, POSIX.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.h"

extern char** environ;

namespace zelmarind::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries ("NAME=value") are added to the environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    out_.reset(out[0]);
    const UniqueFd out_write(out[1]);  // our copies of the child's ends close on leaving here
    if (::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    err_.reset(err[0]);
    const UniqueFd err_write(err[1]);
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    // An entry of `env` replaces the inherited one of the same name: a second LD_PRELOAD,
    // say, would leave which one counts to the reader.
    std::vector<std::string> env_storage;
    const auto named = [&env](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      return std::any_of(env.begin(), env.end(),
                         [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!named(*e))
        env_storage.emplace_back(*e);
    }
    env_storage.insert(env_storage.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : env_storage)
      envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    const int rc =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      throw std::runtime_error("cannot start " + program);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads standard output (or error) until a line is complete; nullopt at the deadline or EOF.
  std::optional<std::string> ReadLine(bool from_stderr, std::chrono::milliseconds timeout) {
    std::string& buffer = from_stderr ? err_buffer_ : out_buffer_;
    const int fd = from_stderr ? err_.get() : out_.get();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[4096];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0)
        return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Waits for the end (killing the child after `timeout`) and returns its exit code, or
  // 128 + signal. Whatever is left on its pipes is appended to out/err.
  int Wait(std::chrono::milliseconds timeout, std::string* out = nullptr,
           std::string* err = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string rest_out = std::move(out_buffer_);
    std::string rest_err = std::move(err_buffer_);
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      pollfd p[2] = {{out_open ? out_.get() : -1, POLLIN, 0},
                     {err_open ? err_.get() : -1, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[4096];
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0)
          continue;
        const ssize_t got = ::read(p[i].fd, chunk, sizeof chunk);
        if (got <= 0) {
          (i == 0 ? out_open : err_open) = false;
        } else {
          (i == 0 ? rest_out : rest_err).append(chunk, static_cast<std::size_t>(got));
        }
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (out)
      *out += rest_out;
    if (err)
      *err += rest_err;
    return *exit_code_;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  std::string out_buffer_;
  std::string err_buffer_;
  std::optional<int> exit_code_;
};

}  // namespace zelmarind::testing
