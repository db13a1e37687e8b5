// A server on 127.0.0.1 (a free port) that plays PostgreSQL far enough to take a station's
// rows, or that never answers: for the tests of what a station sends to a server it cannot
// trust, and of a host that accepts and then hangs. It serves on a thread of its own until it
// is destroyed, and counts what it was sent. Header-only, POSIX.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace zelmarind::testing {

class FakePgServer {
 public:
  enum class Mode {
    // Declines TLS and GSS encryption ('N'), takes a plaintext startup with no password, says
    // its encoding is UTF8 and answers every statement with success.
    kAcceptsPlaintext,
    // Accepts the TCP connection and never reads or answers.
    kSilent,
  };

  explicit FakePgServer(Mode mode) : mode_(mode) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the fake server cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
    thread_ = std::thread([this] { Serve(); });
  }
  FakePgServer(const FakePgServer&) = delete;
  FakePgServer& operator=(const FakePgServer&) = delete;
  ~FakePgServer() {
    const char byte = 0;
    (void)!::write(stop_write_.get(), &byte, 1);
    thread_.join();
  }

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  int encryption_requests() const { return encryption_requests_.load(); }
  int startups() const { return startups_.load(); }
  int statements() const { return statements_.load(); }

 private:
  struct Client {
    UniqueFd fd;
    std::string in;
    bool started = false;  // past the startup message: typed messages from here on
  };

  void Serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds{{stop_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const Client& c : clients)
        fds.push_back({mode_ == Mode::kSilent ? -1 : c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0)
        continue;
      if (fds[0].revents != 0)
        return;
      if (fds[1].revents != 0) {
        Client c;
        c.fd.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.fd) {
          ++connections_;
          clients.push_back(std::move(c));
        }
      }
      for (std::size_t i = 0; i < clients.size() && i + 2 < fds.size(); ++i) {
        if (fds[i + 2].revents == 0)
          continue;
        char chunk[4096];
        const ssize_t n = ::read(clients[i].fd.get(), chunk, sizeof chunk);
        if (n <= 0 || !Answer(clients[i], std::string(chunk, static_cast<std::size_t>(n))))
          clients[i].fd.reset();
      }
      std::erase_if(clients, [](const Client& c) { return !c.fd; });
    }
  }

  static std::uint32_t Be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
  }
  static std::string Message(char type, const std::string& body) {
    std::string m(1, type);
    const auto len = static_cast<std::uint32_t>(body.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8)
      m += static_cast<char>((len >> shift) & 0xff);
    return m + body;
  }
  static std::string Parameter(const std::string& name, const std::string& value) {
    return Message('S', name + '\0' + value + '\0');
  }

  // Takes `data` from a client and answers each whole message; false to hang up.
  bool Answer(Client& c, const std::string& data) {
    c.in += data;
    std::string out;
    for (;;) {
      if (!c.started) {
        if (c.in.size() < 8)
          break;
        const std::uint32_t len = Be32(c.in, 0);
        if (len < 8 || len > 10000)
          return false;
        if (c.in.size() < len)
          break;
        const std::uint32_t code = Be32(c.in, 4);
        c.in.erase(0, len);
        if (code == 80877103 || code == 80877104) {  // SSLRequest, GSSENCRequest
          ++encryption_requests_;
          out += 'N';
        } else if (code == 196608) {  // protocol 3.0
          ++startups_;
          c.started = true;
          out += Message('R', std::string(4, '\0'));  // AuthenticationOk
          out += Parameter("server_encoding", "UTF8") + Parameter("client_encoding", "UTF8") +
                 Parameter("server_version", "15.0") + Parameter("integer_datetimes", "on") +
                 Parameter("standard_conforming_strings", "on");
          out += Message('K', std::string(8, '\1'));
          out += Message('Z', "I");
        } else {
          return false;
        }
        continue;
      }
      if (c.in.size() < 5)
        break;
      if (Be32(c.in, 1) < 4)
        return false;
      if (c.in.size() < 1 + std::size_t{Be32(c.in, 1)})
        break;
      const char type = c.in[0];
      c.in.erase(0, 1 + Be32(c.in, 1));
      switch (type) {
        case 'Q':
          ++statements_;
          out += Message('C', std::string("SELECT 0") + '\0') + Message('Z', "I");
          break;
        case 'P':
          ++statements_;
          out += Message('1', "");
          break;
        case 'B':
          out += Message('2', "");
          break;
        case 'D':
          out += Message('n', "");
          break;
        case 'E':
          out += Message('C', std::string("INSERT 0 1") + '\0');
          break;
        case 'S':
          out += Message('Z', "I");
          break;
        case 'X':
          return false;
        default:
          break;
      }
    }
    return out.empty() || ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(out.size());
  }

  Mode mode_;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> encryption_requests_{0};
  std::atomic<int> startups_{0};
  std::atomic<int> statements_{0};
  std::thread thread_;
};

}  // namespace zelmarind::testing
