#pragma once

// The HTTP file server of tests/install/http_test_server.py, run as a child
// process for the life of the object.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

extern char** environ;

namespace cvtest {

class TestHttpServer {
 public:
  // Serves `root`; `stateDir` holds the port and user-agent files. With a
  // certificate and key (PEM files) it speaks HTTPS.
  TestHttpServer(const std::filesystem::path& root, const std::filesystem::path& stateDir,
                 const std::string& certFile = "", const std::string& keyFile = "")
      : portFile_(stateDir / "http.port"), agentFile_(stateDir / "http.agent"), tls_(!certFile.empty()) {
    std::string script = std::string(CV_SOURCE_DIR) + "/tests/install/http_test_server.py";
    std::vector<std::string> args = {
        "python3",          script,         "--root",           root.string(), "--port-file",
        portFile_.string(), "--agent-file", agentFile_.string()};
    if (tls_) {
      args.insert(args.end(), {"--cert", certFile, "--key", keyFile});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    WaitFor([&] { return std::filesystem::exists(portFile_); }, std::chrono::seconds(20));
    std::string text = ReadFileText(portFile_);
    if (!text.empty()) port_ = std::stoi(text);
  }
  ~TestHttpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string lastUserAgent() const { return ReadFileText(agentFile_); }
  // Whether any request has reached the server (the agent file is written by
  // each one).
  bool anyRequest() const { return std::filesystem::exists(agentFile_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path portFile_;
  std::filesystem::path agentFile_;
  bool tls_ = false;
};

// A TCP listener on a free loopback port that never accepts: connections
// wait in its queue, so a client gets no byte, and the test can tell whether
// anything connected at all.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) return;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  bool anyConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace cvtest
