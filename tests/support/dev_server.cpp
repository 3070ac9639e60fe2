/*
 * Runs the Python development server as a child process and drives it by HTTP control requests, by
 * separate admin runs on the same data folder and by reading its log. Start draws two ports and
 * calls Spawn, which waits for the ready file and takes the final ports and paths from it; Restart
 * calls Spawn again with the ports and options already stored. Whether a child exists is told by
 * pid_ alone, and running() refreshes it first, so the methods that signal or talk to the child
 * ask running() before they act. Admin runs and log reading need no running child.
 */
#include "support/dev_server.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/socket.h"
#include "support/peer_process.h"

namespace cvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kAdminTimeout = std::chrono::seconds(60);
constexpr auto kControlTimeout = std::chrono::seconds(10);
constexpr auto kRestartRetryTime = std::chrono::seconds(10);
constexpr int kStartAttempts = 20;

// The server's ports are drawn below the kernel's ephemeral range (32768 and
// up by default), so no connection made meanwhile by another test can be given
// one of them while the server is stopped for a restart on the same ports. The
// local service's fixed port lies above this range.
constexpr uint16_t kFirstPort = 20000;
// Together with kFirstPort this gives ports 20000 to 29999.
constexpr uint16_t kPortCount = 10000;

// The generator is seeded once per process from random_device, so test programs running side by
// side are unlikely to draw the same ports in the same order.
uint16_t DrawPort() {
  static std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(kFirstPort + rng() % kPortCount);
}

// Works on the error text because Spawn appends the child's standard error to its message. A
// change to that message must keep this text, or Start and Restart stop retrying.
bool AddressInUse(const std::string& error) {
  return error.find("Address already in use") != std::string::npos;
}

std::string ScriptPath() { return std::string(CV_SOURCE_DIR) + "/devserver/devserver.py"; }

std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> LogLines(const std::string& logFile) {
  std::vector<std::string> lines;
  std::ifstream in(logFile, std::ios::binary);
  std::string line;
  // A line still being written has no LF yet and is left for the next read.
  while (std::getline(in, line)) {
    // With "a\nb" in the file, the first getline stops at the LF and yields "a"; the second runs
    // into the end of the file, sets eof, and "b" is dropped. A missing file gives an empty list.
    if (in.eof()) break;
    lines.push_back(line);
  }
  return lines;
}

// The loop variable is unsigned because isalnum is undefined for negative values and the shift
// below must give an index from 0 to 15. A space (0x20) becomes "%20"; a slash is kept as it is.
std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One HTTP/1.0 GET on 127.0.0.1; returns the status code and the body.
bool HttpGet(uint16_t port, const std::string& target, int* status, std::string* body, std::string* error) {
  namespace pf = cv::platform;
  pf::SocketStartup();
  pf::SocketHandle fd = pf::ConnectTcp("127.0.0.1", port, kControlTimeout);
  if (fd == pf::kInvalidSocket) {
    if (error) *error = "could not reach the control port";
    return false;
  }
  pf::SetSocketTimeouts(fd, kControlTimeout);
  // HTTP/1.0 with "Connection: close" asks the server to close after the body, which lets the loop
  // below read to the end of the stream without looking at a content length.
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    // One send may take only part of the request, so the rest is offered again from where it
    // stopped.
    long n = pf::SocketSend(fd, req.data() + sent, req.size() - sent);
    if (n <= 0) {
      if (error) *error = "control request not sent";
      pf::CloseSocket(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[4096];
  while (true) {
    long n = pf::SocketRecv(fd, buf, sizeof buf);
    // An error or a timeout ends the loop just as the end of the stream does; what has arrived by
    // then is judged below.
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  pf::CloseSocket(fd);
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  if (resp.size() < 12 || resp.compare(0, 5, "HTTP/") != 0) {
    if (error) *error = "no answer from the control port";
    return false;
  }
  *status = std::atoi(resp.c_str() + resp.find(' ') + 1);
  auto split = resp.find("\r\n\r\n");
  *body = split == std::string::npos ? std::string() : resp.substr(split + 4);
  return true;
}

}  // namespace

DevServer::DevServer() = default;

DevServer::~DevServer() { Stop(); }

// Const because running() is, which is why pid_ is mutable. Once the child has ended, its number
// may be given to another process, so it must not be kept for a later signal.
void DevServer::Reap() const {
  if (pid_ > 0 && ProcessEnded(pid_)) pid_ = -1;
}

bool DevServer::running() const {
  Reap();
  return pid_ > 0;
}

uint16_t DevServer::port() const { return port_; }
uint16_t DevServer::httpPort() const { return httpPort_; }
std::string DevServer::httpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
std::string DevServer::caFile() const { return caFile_; }
std::string DevServer::logFile() const { return logFile_; }
std::filesystem::path DevServer::dataDir() const { return dataDir_; }

bool DevServer::Start(const std::filesystem::path& dataDir, const DevServerOptions& opts,
                      std::string* error) {
  // An object holds one child at most, so an earlier one goes before the folder, options and ports
  // are replaced.
  Stop();
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) {
    if (error) *error = "could not create " + dataDir.string() + ": " + ec.message();
    return false;
  }
  dataDir_ = std::filesystem::absolute(dataDir, ec);
  opts_ = opts;
  // Another test may hold a drawn port; draw again.
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = DrawPort();
    // The server listens on both ports at once, so they have to differ.
    do {
      httpPort_ = DrawPort();
    } while (httpPort_ == port_);
    why.clear();
    if (Spawn(&why)) return true;
    // Only a taken port is worth another draw; with another cause, such as a bad seed file, each
    // attempt would fail the same way.
    if (!AddressInUse(why)) break;
  }
  if (error) *error = why;
  return false;
}

// An empty dataDir_ means that there are no stored ports or options to start from.
bool DevServer::Restart(std::string* error) {
  if (dataDir_.empty()) {
    if (error) *error = "the development server was never started";
    return false;
  }
  Stop();
  // A connection of the stopped server may still hold its port for a moment.
  const auto deadline = Clock::now() + kRestartRetryTime;
  std::string why;
  while (true) {
    why.clear();
    if (Spawn(&why)) return true;
    // The ports stay the same here, so a clash is waited out, with a new attempt every 200 ms for
    // about ten seconds, instead of drawing others.
    if (!AddressInUse(why) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (error) *error = why;
  return false;
}

bool DevServer::Spawn(std::string* error) {
  const auto ready = dataDir_ / "ready.json";
  const auto errPath = dataDir_ / "devserver.stderr";
  std::error_code ec;
  // A ready file left by an earlier run would pass for the new child's, and Spawn would return
  // before the server listens.
  std::filesystem::remove(ready, ec);
  std::vector<std::string> args = {"python3",
                                   ScriptPath(),
                                   "serve",
                                   "--data",
                                   dataDir_.string(),
                                   "--port",
                                   std::to_string(port_),
                                   "--http-port",
                                   std::to_string(httpPort_),
                                   "--ready-file",
                                   ready.string()};
  // An option left empty is not passed at all, so the server's own default applies.
  if (!opts_.seedFile.empty()) args.insert(args.end(), {"--seed", opts_.seedFile});
  if (!opts_.tlsMaxVersion.empty()) args.insert(args.end(), {"--tls-max", opts_.tlsMaxVersion});
  if (!opts_.certHost.empty()) args.insert(args.end(), {"--cert-host", opts_.certHost});
  if (!opts_.filesDir.empty()) args.insert(args.end(), {"--files", opts_.filesDir});

  pid_t pid = SpawnProcess(args, errPath);
  if (pid < 0) {
    if (error) *error = "could not start the development server";
    return false;
  }
  pid_ = pid;

  auto deadline = Clock::now() + kReadyTimeout;
  while (true) {
    if (std::filesystem::exists(ready, ec)) {
      // The file may be seen while it is still being written. Parsing with exceptions off then
      // yields a value that is not an object, and the loop looks again 20 ms later.
      auto j = nlohmann::json::parse(ReadWhole(ready), nullptr, false);
      if (j.is_object() && j.value("port", 0) > 0 && j.value("http_port", 0) > 0) {
        port_ = static_cast<uint16_t>(j.value("port", 0));
        httpPort_ = static_cast<uint16_t>(j.value("http_port", 0));
        caFile_ = PathFromPeer(j.value("ca_file", std::string())).string();
        logFile_ = PathFromPeer(j.value("log_file", std::string())).string();
        return true;
      }
    }
    // Noticing the child's end here saves the full minute of waiting when it fails at once, for
    // example on a taken port.
    if (!running()) {
      if (error) *error = "the development server ended before it was ready: " + ReadWhole(errPath);
      return false;
    }
    if (Clock::now() >= deadline) {
      // A child that is merely slow would otherwise keep running and hold the ports after the
      // failure was reported.
      Kill();
      if (error) *error = "the development server was not ready in time: " + ReadWhole(errPath);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Each running() call in the wait also reaps, so the loop ends soon after the child does and the
// final Kill is reached only when the time ran out.
void DevServer::Stop() {
  if (!running()) return;
  StopProcess(pid_);
  auto deadline = Clock::now() + kStopTimeout;
  while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running()) Kill();
}

void DevServer::Kill() {
  if (!running()) return;
  KillProcess(pid_);
  // Cleared at once, so running() is false as soon as Kill returns.
  pid_ = -1;
}

// The command travels as one query value, so its spaces must be encoded: "error_next 2" is sent as
// "error_next%202". A refusal hands the response body to the caller as the reason.
bool DevServer::Control(const std::string& command, std::string* error) {
  if (!running()) {
    if (error) *error = "the development server is not running";
    return false;
  }
  int status = 0;
  std::string body;
  if (!HttpGet(httpPort_, "/_control?cmd=" + UrlEncode(command), &status, &body, error)) return false;
  if (status != 200) {
    if (error) *error = "control command refused: " + body;
    return false;
  }
  return true;
}

std::optional<std::string> DevServer::Admin(const std::vector<std::string>& args, std::string* error) {
  if (dataDir_.empty()) {
    if (error) *error = "the development server was never started";
    return std::nullopt;
  }
  std::vector<std::string> argv = {"python3", ScriptPath(), "admin", "--data", dataDir_.string()};
  if (!opts_.filesDir.empty()) argv.insert(argv.end(), {"--files", opts_.filesDir});
  argv.insert(argv.end(), args.begin(), args.end());
  // The counter is shared by all objects of the process, so two of them working on one folder do
  // not write to the same "admin-1.out".
  static std::atomic<int> calls{0};
  const std::string stem = "admin-" + std::to_string(++calls);
  const std::filesystem::path outPath = dataDir_ / (stem + ".out");
  const std::filesystem::path errPath = dataDir_ / (stem + ".err");
  const int status =
      RunProgram(argv, outPath, errPath,
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kAdminTimeout).count()));
  const std::string out = ReadWhole(outPath);
  const std::string err = ReadWhole(errPath);
  std::error_code ec;
  std::filesystem::remove(outPath, ec);
  std::filesystem::remove(errPath, ec);
  // A negative status gets a fixed text. A positive one passes on what the program wrote to its
  // standard error, or a fixed text if that is empty.
  if (status != 0) {
    if (error)
      *error = status < 0 ? "admin command failed or timed out" : err.empty() ? "admin command failed" : err;
    return std::nullopt;
  }
  return out;
}

// Only success or failure comes back; a caller that needs the reason has to call Admin with an
// error string.
bool DevServer::CreateAccount(const std::string& user, const std::string& password, const std::string& email,
                              bool verified, bool admin, bool dev) {
  std::vector<std::string> args = {"create-account", user, password};
  if (!email.empty()) args.insert(args.end(), {"--email", email});
  if (verified) args.push_back("--verified");
  if (admin) args.push_back("--admin");
  if (dev) args.push_back("--dev");
  return Admin(args).has_value();
}

// The " <" in the prefix ends the name, so a search for "ann" does not match a line for "anna".
// The code is what follows the last ": ", and later lines overwrite earlier ones. Before a ready
// file has named the log, the default name in the data folder is used.
std::string DevServer::LastVerificationCode(const std::string& user) const {
  const std::string prefix = "verification code for " + user + " <";
  std::string code;
  for (const auto& line : LogLines(logFile_.empty() ? (dataDir_ / "devserver.log").string() : logFile_)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    auto colon = line.rfind(": ");
    if (colon != std::string::npos) code = line.substr(colon + 2);
  }
  return code;
}

std::vector<nlohmann::json> DevServer::ReceivedRequests() const {
  std::vector<nlohmann::json> out;
  const std::string prefix = "request ";
  for (const auto& line : LogLines(logFile_.empty() ? (dataDir_ / "devserver.log").string() : logFile_)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    auto j = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
    // Lines that do not parse to an object are skipped. An object without an opcode is listed with
    // -1, and one without a body with null.
    if (!j.is_object()) continue;
    out.push_back({{"opcode", j.value("opcode", -1)}, {"body", j.contains("body") ? j["body"] : nullptr}});
  }
  return out;
}

}  // namespace cvtest
