// A small stand-in for one of the studio's games. It knows nothing of the
// launcher's code: like any game it speaks the local game protocol to
// 127.0.0.1:30001 (frames of an 8-byte big-endian header and compact JSON),
// names itself, keeps a run counter in its cloud save, unlocks achievements,
// publishes presence and asks for a server ticket.
//
// Which game it is: the first line of "game_slug.txt" beside the program, or
// else the program's own file name without ".exe" and "_client", so that the
// archive's client/<slug>_client.exe speaks for <slug>. "--slug S" overrides
// both.
//
// What it did goes to demo_game.log beside the program (appended, one line per
// step, never a ticket or other secret) and to standard output.
//
// Environment (the launcher starts games with no arguments, so these are the
// knobs): DEMO_GAME_PORT (default 30001), DEMO_GAME_SECONDS (play time before
// it exits, default 4), DEMO_GAME_STAY=1 (stay until SIGINT/SIGTERM, renewing
// the presence every minute). "--stay", "--seconds N" and "--port N" do the
// same from a command line.
//
// It builds for POSIX systems and, with Winsock, for Windows (demo_os.h holds
// the difference); the Windows build is the studio's "windows" build of the
// demo games.
//
// Exit codes: 0 played, 2 refused by the launcher, 3 no launcher reachable or
// the connection broke, 64 bad command line.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "demo_os.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr uint16_t kDefaultPort = 30001;
constexpr uint32_t kMaxPayload = 16u * 1024u * 1024u;

enum Opcode : uint16_t {
  kHello = 1,
  kHelloReply = 2,
  kErrorReply = 3,
  kLoadSave = 30,
  kStoreSave = 32,
  kAchievements = 40,
  kUnlock = 42,
  kFriends = 46,
  kPresence = 52,
  kTicket = 58,
};

std::atomic<bool> g_stop{false};

void OnStop() { g_stop.store(true); }

// Members are read only when present with the expected type, so a reply of an
// unexpected shape gives the fallback instead of an exception.
std::string StringMember(const Json& o, const char* name, const std::string& fallback = "") {
  if (!o.is_object()) return fallback;
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool BoolMember(const Json& o, const char* name, bool fallback = false) {
  if (!o.is_object()) return fallback;
  auto it = o.find(name);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

long long IntMember(const Json& o, const char* name, long long fallback = 0) {
  if (!o.is_object()) return fallback;
  auto it = o.find(name);
  return it != o.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

Json ValueMember(const Json& o, const char* name, const Json& fallback) {
  if (!o.is_object()) return fallback;
  auto it = o.find(name);
  return it != o.end() ? *it : fallback;
}

std::string Compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends to demo_game.log beside the program and echoes to standard output.
class Log {
 public:
  // Binary mode: lines end in "\n" on every system.
  explicit Log(const fs::path& file) : out_(file, std::ios::app | std::ios::binary) {}
  void Line(const std::string& text) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm = demo_os::LocalTime(now);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = std::string(stamp) + " [" + std::to_string(demo_os::ProcessId()) + "] " + text;
    if (out_) {
      out_ << line << '\n';
      out_.flush();
    }
    std::cout << line << std::endl;
  }

 private:
  std::ofstream out_;
};

// One plain TCP connection to the launcher's local service. Blocking, no
// time-outs: the launcher answers every request with exactly one reply.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (socket_ != demo_os::kNoSocket) demo_os::CloseSocket(socket_);
  }

  bool Connect(uint16_t port) {
    socket_ = demo_os::ConnectLoopback(port);
    return socket_ != demo_os::kNoSocket;
  }

  bool Send(uint16_t opcode, const Json& body) {
    std::string payload = Compact(body);
    unsigned char header[8];
    uint32_t len = static_cast<uint32_t>(payload.size());
    header[0] = static_cast<unsigned char>(len >> 24);
    header[1] = static_cast<unsigned char>(len >> 16);
    header[2] = static_cast<unsigned char>(len >> 8);
    header[3] = static_cast<unsigned char>(len);
    header[4] = static_cast<unsigned char>(opcode >> 8);
    header[5] = static_cast<unsigned char>(opcode);
    header[6] = 0;
    header[7] = 1;  // version
    return WriteAll(header, sizeof header) && WriteAll(payload.data(), payload.size());
  }

  // The reply's opcode and its payload parsed as JSON (discarded when it is
  // not JSON); nothing when the connection broke.
  std::optional<std::pair<uint16_t, Json>> Receive() {
    unsigned char header[8];
    if (!ReadAll(header, sizeof header)) return std::nullopt;
    uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                   uint32_t{header[3]};
    uint16_t opcode = static_cast<uint16_t>((header[4] << 8) | header[5]);
    if (len > kMaxPayload) return std::nullopt;
    std::string payload(len, '\0');
    if (len > 0 && !ReadAll(payload.data(), len)) return std::nullopt;
    Json body = Json::parse(payload, nullptr, false);
    if (body.is_discarded()) body = Json::object();
    return std::make_pair(opcode, std::move(body));
  }

  std::optional<std::pair<uint16_t, Json>> Call(uint16_t opcode, const Json& body) {
    if (!Send(opcode, body)) return std::nullopt;
    return Receive();
  }

 private:
  bool WriteAll(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      long w = demo_os::SendSome(socket_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool ReadAll(void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
      long r = demo_os::ReceiveSome(socket_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  demo_os::Socket socket_ = demo_os::kNoSocket;
};

std::string SlugFromProgram(const fs::path& program) {
  std::ifstream in(program.parent_path() / "game_slug.txt");
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (!line.empty()) return line;
  }
  std::string stem = program.filename().string();
  const std::string exe = ".exe";
  if (stem.size() > exe.size() && stem.compare(stem.size() - exe.size(), exe.size(), exe) == 0)
    stem.resize(stem.size() - exe.size());
  const std::string client = "_client";
  if (stem.size() > client.size() && stem.compare(stem.size() - client.size(), client.size(), client) == 0)
    stem.resize(stem.size() - client.size());
  return stem;
}

bool ParseUnsigned(const char* text, unsigned long max, unsigned long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool EnvFlag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Sleeps in short steps so that a signal ends the wait promptly.
void WaitSeconds(unsigned long seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int Lost(Log& log, const char* step) {
  log.Line(std::string(step) + ": connection lost");
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program = demo_os::OwnProgramPath(argv[0]);
  std::string slug = SlugFromProgram(program);
  unsigned long port = kDefaultPort;
  unsigned long seconds = 4;
  bool stay = EnvFlag("DEMO_GAME_STAY");
  if (const char* p = std::getenv("DEMO_GAME_PORT");
      p != nullptr && *p != '\0' && !ParseUnsigned(p, 65535, &port)) {
    std::cerr << "DEMO_GAME_PORT is not a port number\n";
    return 64;
  }
  if (const char* s = std::getenv("DEMO_GAME_SECONDS");
      s != nullptr && *s != '\0' && !ParseUnsigned(s, 86400, &seconds)) {
    std::cerr << "DEMO_GAME_SECONDS is not a number of seconds\n";
    return 64;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stay") {
      stay = true;
    } else if (a == "--slug" && i + 1 < argc) {
      slug = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      if (!ParseUnsigned(argv[++i], 65535, &port)) return 64;
    } else if (a == "--seconds" && i + 1 < argc) {
      if (!ParseUnsigned(argv[++i], 86400, &seconds)) return 64;
    } else {
      std::cerr << "usage: " << argv[0] << " [--slug SLUG] [--port PORT] [--seconds N] [--stay]\n";
      return 64;
    }
  }

  demo_os::OnStopRequest(OnStop);

  Log log(program.parent_path() / "demo_game.log");
  log.Line("start slug=" + slug + " port=" + std::to_string(port) + (stay ? " stay" : ""));

  Link link;
  if (!link.Connect(static_cast<uint16_t>(port))) {
    log.Line("connect failed: " + demo_os::LastSocketError());
    return 3;
  }

  auto hello = link.Call(kHello, Json{{"request_game", slug}});
  if (!hello) {
    log.Line("hello: no reply");
    return 3;
  }
  if (hello->first != kHelloReply || !BoolMember(hello->second, "ok")) {
    log.Line("hello refused: " + StringMember(hello->second, "message", Compact(hello->second)));
    return 2;
  }
  log.Line(std::string("hello ok") +
           (ValueMember(hello->second, "token", Json()).is_string() ? " (own token issued)" : ""));

  // Cloud save: a run counter that survives reinstalls.
  long long runs = 0;
  auto loaded = link.Call(kLoadSave, Json::object());
  if (!loaded) return Lost(log, "load save");
  if (BoolMember(loaded->second, "ok")) {
    const Json save = ValueMember(loaded->second, "save", Json());
    runs = IntMember(save, "runs", 0);
    log.Line("load save ok: " + Compact(save));
  } else {
    log.Line("load save failed: " + Compact(loaded->second));
  }
  ++runs;
  Json save = {{"runs", runs}, {"last_played", static_cast<long long>(std::time(nullptr))}};
  auto stored = link.Call(kStoreSave, Json{{"save", save}});
  if (!stored) return Lost(log, "store save");
  log.Line(std::string("store save ") + (BoolMember(stored->second, "ok") ? "ok" : "failed") +
           ": runs=" + std::to_string(runs));

  auto achievements = link.Call(kAchievements, Json::object());
  if (!achievements) return Lost(log, "achievements");
  {
    const Json list = ValueMember(achievements->second, "achievements", Json::array());
    int unlocked = 0;
    std::string names;
    if (list.is_array()) {
      for (const Json& a : list) {
        if (a.is_object() && a.contains("unlocked_at")) ++unlocked;
        if (!names.empty()) names += ", ";
        names += StringMember(a, "code", "?");
      }
    }
    log.Line("achievements: " + std::to_string(list.is_array() ? list.size() : 0) + " defined, " +
             std::to_string(unlocked) + " unlocked [" + names + "]");
  }

  // "first_launch" on every run (the server reports whether it is new);
  // "third_run" once the save has counted three runs.
  for (const char* code : {"first_launch", "third_run"}) {
    if (std::strcmp(code, "third_run") == 0 && runs < 3) continue;
    auto unlock = link.Call(kUnlock, Json{{"code", code}});
    if (!unlock) return Lost(log, "unlock");
    log.Line(std::string("unlock ") + code + ": ok=" + (BoolMember(unlock->second, "ok") ? "true" : "false") +
             " newly_unlocked=" + (BoolMember(unlock->second, "newly_unlocked") ? "true" : "false"));
  }

  auto friends = link.Call(kFriends, Json::object());
  if (!friends) return Lost(log, "friends");
  {
    const Json list = ValueMember(friends->second, "friends", Json::array());
    std::string names;
    if (list.is_array()) {
      for (const Json& f : list) {
        if (!names.empty()) names += ", ";
        names += StringMember(f, "username", "?") + "(" + StringMember(f, "status") + ")";
      }
    }
    log.Line("friends: " + std::to_string(list.is_array() ? list.size() : 0) + " [" + names + "]");
  }

  const std::string status = "Run " + std::to_string(runs) + ", exploring";
  auto presence = link.Call(kPresence, Json{{"status", status}, {"joinable", ""}});
  if (!presence) return Lost(log, "presence");
  log.Line("presence \"" + status + "\": " + (BoolMember(presence->second, "ok") ? "ok" : "failed"));

  auto ticket = link.Call(kTicket, Json::object());
  if (!ticket) return Lost(log, "ticket");
  if (BoolMember(ticket->second, "ok")) {
    // The ticket is a credential: only its length goes to the log.
    log.Line("ticket ok (" + std::to_string(StringMember(ticket->second, "ticket").size()) + " characters)");
    const Json intent = ValueMember(ticket->second, "intent", Json());
    log.Line("intent: " + (intent.is_null() ? std::string("none") : Compact(intent)));
  } else {
    log.Line("ticket failed: " + StringMember(ticket->second, "error"));
  }

  if (stay) {
    log.Line("playing until closed");
    while (!g_stop.load()) {
      WaitSeconds(60);
      if (g_stop.load()) break;
      if (!link.Call(kPresence, Json{{"status", status}, {"joinable", ""}})) return Lost(log, "presence");
    }
  } else {
    log.Line("playing for " + std::to_string(seconds) + " s");
    WaitSeconds(seconds);
  }
  log.Line("exit");
  return 0;
}
