#include "support/dev_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace cvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kAdminTimeout = std::chrono::seconds(60);
constexpr auto kControlTimeout = std::chrono::seconds(10);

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
    if (in.eof()) break;
    lines.push_back(line);
  }
  return lines;
}

// posix_spawn with the given argv; stdout/stderr go to the given descriptors
// (or stay inherited when -1). Returns the child's pid or -1.
pid_t SpawnArgs(const std::vector<std::string>& args, int outFd, int errFd, std::string* error) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = "could not start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kControlTimeout).count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = "could not reach the control port: " + std::string(std::strerror(errno));
    ::close(fd);
    return false;
  }
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (error) *error = "control request not sent";
      ::close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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

void DevServer::Reap(bool block) const {
  if (pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) pid_ = -1;
}

bool DevServer::running() const {
  Reap(false);
  return pid_ > 0;
}

uint16_t DevServer::port() const { return port_; }
uint16_t DevServer::httpPort() const { return httpPort_; }
std::string DevServer::httpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
std::string DevServer::caFile() const { return caFile_; }
std::string DevServer::logFile() const { return logFile_; }
std::filesystem::path DevServer::dataDir() const { return dataDir_; }

bool DevServer::Start(const std::filesystem::path& dataDir, const DevServerOptions& opts, std::string* error) {
  Stop();
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) {
    if (error) *error = "could not create " + dataDir.string() + ": " + ec.message();
    return false;
  }
  dataDir_ = std::filesystem::absolute(dataDir, ec);
  opts_ = opts;
  port_ = 0;
  httpPort_ = 0;
  return Spawn(error);
}

bool DevServer::Restart(std::string* error) {
  if (dataDir_.empty()) {
    if (error) *error = "the development server was never started";
    return false;
  }
  Stop();
  return Spawn(error);
}

bool DevServer::Spawn(std::string* error) {
  const auto ready = dataDir_ / "ready.json";
  const auto errPath = dataDir_ / "devserver.stderr";
  std::error_code ec;
  std::filesystem::remove(ready, ec);
  std::vector<std::string> args = {"python3",     ScriptPath(),          "serve",
                                   "--data",      dataDir_.string(),     "--port",
                                   std::to_string(port_), "--http-port", std::to_string(httpPort_),
                                   "--ready-file", ready.string()};
  if (!opts_.seedFile.empty()) args.insert(args.end(), {"--seed", opts_.seedFile});
  if (!opts_.tlsMaxVersion.empty()) args.insert(args.end(), {"--tls-max", opts_.tlsMaxVersion});
  if (!opts_.certHost.empty()) args.insert(args.end(), {"--cert-host", opts_.certHost});
  if (!opts_.filesDir.empty()) args.insert(args.end(), {"--files", opts_.filesDir});

  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = SpawnArgs(args, errFd, errFd, error);
  if (errFd >= 0) ::close(errFd);
  if (pid < 0) return false;
  pid_ = pid;

  auto deadline = Clock::now() + kReadyTimeout;
  while (true) {
    if (std::filesystem::exists(ready, ec)) {
      auto j = nlohmann::json::parse(ReadWhole(ready), nullptr, false);
      if (j.is_object() && j.value("port", 0) > 0 && j.value("http_port", 0) > 0) {
        port_ = static_cast<uint16_t>(j.value("port", 0));
        httpPort_ = static_cast<uint16_t>(j.value("http_port", 0));
        caFile_ = j.value("ca_file", std::string());
        logFile_ = j.value("log_file", std::string());
        return true;
      }
    }
    if (!running()) {
      if (error) *error = "the development server ended before it was ready: " + ReadWhole(errPath);
      return false;
    }
    if (Clock::now() >= deadline) {
      Kill();
      if (error) *error = "the development server was not ready in time: " + ReadWhole(errPath);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void DevServer::Stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + kStopTimeout;
  while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running()) Kill();
}

void DevServer::Kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  Reap(true);
}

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
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return std::nullopt;
  }
  pid_t pid = SpawnArgs(argv, outPipe[1], errPipe[1], error);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::string out, err;
  if (pid > 0) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    auto deadline = Clock::now() + kAdminTimeout;
    bool timedOut = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      int n = ::poll(fds, 2, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (i == 0 ? out : err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          fds[i].fd = -1;
        }
      }
    }
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (timedOut) {
      if (error) *error = "admin command timed out";
      return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (error) *error = err.empty() ? "admin command failed" : err;
      return std::nullopt;
    }
    return out;
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return std::nullopt;
}

bool DevServer::CreateAccount(const std::string& user, const std::string& password, const std::string& email,
                              bool verified, bool admin, bool dev) {
  std::vector<std::string> args = {"create-account", user, password};
  if (!email.empty()) args.insert(args.end(), {"--email", email});
  if (verified) args.push_back("--verified");
  if (admin) args.push_back("--admin");
  if (dev) args.push_back("--dev");
  return Admin(args).has_value();
}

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
    if (!j.is_object()) continue;
    out.push_back({{"opcode", j.value("opcode", -1)}, {"body", j.contains("body") ? j["body"] : nullptr}});
  }
  return out;
}

}  // namespace cvtest
