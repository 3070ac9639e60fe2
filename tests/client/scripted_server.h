/*
 * Starts a Python TLS server as a child process and learns what it saw through files. Start comes
 * first: it writes the script, launches the child, waits for the ready file and takes the port
 * from it. Each query then reads the event log from disk again, so its result covers what the
 * child had written by that moment.
 */
#pragma once

// A TLS frame server answering from a script (scripted_tls_server.py), for
// replies the development server never gives. Runs as a child process,
// killed when the object ends.

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/tls_peers.h"

namespace cvtest {

class ScriptedServer {
 public:
  ~ScriptedServer() { KillProcess(pid_); }

  bool Start(const std::filesystem::path& dir, const TestCertificates& certs, const nlohmann::json& script,
             std::string* error) {
    dir_ = dir;
    std::filesystem::create_directories(dir);
    const auto scriptFile = dir / "script.json";
    const auto ready = dir / "ready.json";
    log_ = dir / "events.log";
    WriteFileText(scriptFile, script.dump());
    pid_ = SpawnProcess({"python3", std::string(CV_SOURCE_DIR) + "/tests/client/scripted_tls_server.py",
                         "--cert", certs.serverPem, "--key", certs.serverKey, "--script", scriptFile.string(),
                         "--log", log_.string(), "--ready", ready.string()},
                        dir / "server.out");
    // A failed spawn is tested first, so it does not wait for a file that cannot appear. The
    // child's own output becomes the error text, which is why `error` must not be null.
    if (pid_ < 0 || !WaitFor([&] { return std::filesystem::exists(ready); })) {
      *error = "scripted server did not start: " + ReadFileText(dir / "server.out");
      return false;
    }
    port_ = nlohmann::json::parse(ReadFileText(ready)).value("port", 0);
    // A ready file without "port" gives 0, which counts as a failed start.
    return port_ != 0;
  }

  uint16_t port() const { return port_; }

  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFileText(log_));
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions turns a malformed line, such as one still being written, into a
      // discarded value that is skipped.
      auto v = nlohmann::json::parse(line, nullptr, false);
      if (!v.is_discarded()) out.push_back(v);
    }
    return out;
  }

  // The opcodes received, in order.
  std::vector<int> ReceivedOpcodes() const {
    std::vector<int> out;
    // A "recv" event without an opcode stays in the list as -1, so positions still match those of
    // ReceivedBodies().
    for (const auto& e : Events())
      if (e.value("event", "") == "recv") out.push_back(e.value("opcode", -1));
    return out;
  }

  std::vector<nlohmann::json> ReceivedBodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : Events())
      if (e.value("event", "") == "recv") out.push_back(e.value("body", nlohmann::json()));
    return out;
  }

  int Count(const std::string& event) const {
    int n = 0;
    for (const auto& e : Events())
      if (e.value("event", "") == event) ++n;
    return n;
  }

  std::filesystem::path dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

}  // namespace cvtest
