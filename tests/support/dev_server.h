#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvtest {

struct DevServerOptions {
  std::string seedFile;       // catalogue seed (JSON); empty = the development server's built-in demo seed
  std::string tlsMaxVersion;  // "" (TLS 1.2..1.3) or "1.1" (server limited to TLS 1.1)
  std::string certHost;  // "" = certificate for localhost/127.0.0.1; else a certificate for this name only
  std::string filesDir;  // folder served over HTTP under "/" ("" = <data>/files)
};

// The development account server (devserver/devserver.py) run as a child
// process for one test. Owned by one thread; every wait is bounded. The child
// is killed when the object ends, so a failing test never leaves it behind.
class DevServer {
 public:
  DevServer();
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Spawns the server on free ports (drawn below the ephemeral range) and
  // waits (bounded) for its ready file; false with *error (including the
  // server's own error output) on failure.
  // dataDir is created if missing. The same dataDir may be started again
  // after Stop: accounts and the CA persist.
  bool Start(const std::filesystem::path& dataDir, const DevServerOptions& opts = {},
             std::string* error = nullptr);
  // Starts again on the same ports (after Stop or Kill; a running server is
  // stopped first).
  bool Restart(std::string* error = nullptr);
  void Stop();  // SIGTERM, bounded wait, then SIGKILL
  void Kill();  // SIGKILL at once
  bool running() const;
  uint16_t port() const;         // TLS frame port
  uint16_t httpPort() const;     // HTTP file port
  std::string httpBase() const;  // "http://127.0.0.1:<httpPort>"
  std::string caFile() const;    // PEM of the development CA (use as SSL_CERT_FILE)
  std::string logFile() const;
  std::filesystem::path dataDir() const;

  // Test switches, one-shot unless said otherwise (see devserver/README.md):
  //   "drop_next"   close the TLS connection on receiving the next request, no reply
  //   "error_next"  answer the next request with opcode 3 {"message": ...}
  //   "stall_next"  send half of the next reply frame, then close
  //   "hang_next"   read the next request and never answer (until reset)
  //   "reset"       clear all switches
  // plus HTTP switches ("http_404 PATH", "http_redirect PATH TARGET", "http_nolength PATH"),
  // which hold until "reset". A frame switch takes an optional count and "op=N"
  // ("error_next 2 op=58" fails opcode 58 twice and lets the resume through).
  bool Control(const std::string& command, std::string* error = nullptr);
  // Runs `devserver.py admin --data DIR <args...>` (works while serving);
  // returns its standard output, nothing (with *error) when it failed.
  std::optional<std::string> Admin(const std::vector<std::string>& args, std::string* error = nullptr);
  bool CreateAccount(const std::string& user, const std::string& password, const std::string& email = "",
                     bool verified = false, bool admin = false, bool dev = false);
  // The last verification code the server "mailed" to `user` (read from its
  // log), "" if none.
  std::string LastVerificationCode(const std::string& user) const;
  // Requests the server has received so far, as {"opcode": N, "body": {...}}
  // in arrival order (read from its log; passwords and session tokens appear
  // as "***").
  std::vector<nlohmann::json> ReceivedRequests() const;

 private:
  bool Spawn(std::string* error);
  void Reap() const;

  std::filesystem::path dataDir_;
  DevServerOptions opts_;
  mutable pid_t pid_ = -1;  // -1 when no child is running; cleared once reaped
  uint16_t port_ = 0;
  uint16_t httpPort_ = 0;
  std::string caFile_;
  std::string logFile_;
};

}  // namespace cvtest
