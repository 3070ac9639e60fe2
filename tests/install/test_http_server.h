#pragma once

// The HTTP file server of tests/install/http_test_server.py, run as a peer
// process for the life of the object.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/socket_probe.h"
#include "support/test_util.h"

namespace cvtest {

class TestHttpServer {
 public:
  // Serves `root`; `stateDir` holds the port and user-agent files and the
  // server's log. With a certificate and key (PEM files) it speaks HTTPS.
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
    pid_ = SpawnProcess(args, stateDir / "http.log");
    if (pid_ < 0) return;
    WaitFor([&] { return std::filesystem::exists(portFile_); }, std::chrono::seconds(20));
    std::string text = ReadFileText(portFile_);
    if (!text.empty()) port_ = std::stoi(text);
  }
  ~TestHttpServer() { KillProcess(pid_); }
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

}  // namespace cvtest
