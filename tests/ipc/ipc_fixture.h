#pragma once

// The local service started for real on a free loopback port, in front of a
// real ServerClient signed in to the development account server.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/server_client.h"
#include "ipc/local_ipc_server.h"
#include "raw_game.h"
#include "support/dev_server.h"
#include "support/peer_process.h"
#include "support/test_util.h"
#include "support/tls_peers.h"

namespace cvtest {

inline const char kIpcSeed[] = R"({
  "games": [
    {"slug": "demo", "name": "Demo Game", "latest_version": "1.0",
     "achievements": [{"code": "first_steps", "name": "First steps", "description": "Start the game."},
                      {"code": "second_steps", "name": "Second steps", "description": "Keep going."}]},
    {"slug": "other", "name": "Other Game", "latest_version": "2.0",
     "achievements": [{"code": "other_win", "name": "Won", "description": "Win once."}]}
  ],
  "accounts": [
    {"username": "alice", "password": "alice-pass", "email": "alice@example.org", "email_verified": true},
    {"username": "bob", "password": "bob-pass", "email": "bob@example.org", "email_verified": true},
    {"username": "carol", "password": "carol-pass", "email": "carol@example.org", "email_verified": true},
    {"username": "dave", "password": "dave-pass", "email": "dave@example.org", "email_verified": true}
  ],
  "friends": [{"from": "alice", "to": "bob", "accepted": true},
              {"from": "carol", "to": "alice", "accepted": false}]
})";

class IpcServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(WriteFileText(dir_.path() / "seed.json", kIpcSeed));
    DevServerOptions opts;
    opts.seedFile = (dir_.path() / "seed.json").string();
    std::string error;
    ASSERT_TRUE(dev_.Start(dir_.path() / "data", opts, &error)) << error;
    trusted_.emplace(dev_.caFile());
    ASSERT_TRUE(trusted_->ok());
    ASSERT_TRUE(cv::NetworkStartup());
    client_ = std::make_shared<cv::ServerClient>();
    ASSERT_TRUE(client_->Connect("localhost", dev_.port())) << client_->LastError();
    cv::LoginResult login = client_->Login("alice", "alice-pass");
    ASSERT_TRUE(login.ok) << login.error;
    service_ = std::make_unique<cv::LocalIpcServer>(0);
    service_->SetSignedIn(true);
    service_->SetCatalogSlugs({"demo", "other"});
    service_->SetRequestGameCheck([this](const std::string& slug) {
      std::lock_guard<std::mutex> lock(checkMutex_);
      checkCalls_.push_back(slug);
      return checkRefusal_;
    });
    ASSERT_TRUE(service_->Start(client_));
    ASSERT_NE(service_->port(), 0);
  }

  void TearDown() override {
    service_.reset();
    client_.reset();
  }

  // A connected game that has sent `hello` and read the reply.
  struct Hello {
    RawGame game;
    std::optional<RawFrame> reply;
  };
  Hello SayHello(const nlohmann::json& hello) {
    Hello h;
    EXPECT_TRUE(h.game.Connect(service_->port()));
    h.reply = h.game.Call(1, hello);
    return h;
  }

  std::vector<std::string> CheckCalls() {
    std::lock_guard<std::mutex> lock(checkMutex_);
    return checkCalls_;
  }
  void SetCheckRefusal(const std::string& text) {
    std::lock_guard<std::mutex> lock(checkMutex_);
    checkRefusal_ = text;
  }

  // How many requests of `opcode` the account server has received so far.
  size_t ServerRequestCount(int opcode) const {
    size_t n = 0;
    for (const auto& r : dev_.ReceivedRequests()) n += r.value("opcode", -1) == opcode ? 1 : 0;
    return n;
  }
  // The body of the latest request of `opcode`, once more than `before` have
  // arrived; null when none arrives in time.
  nlohmann::json LatestServerBody(int opcode, size_t before) const {
    nlohmann::json body;
    WaitFor([&] {
      size_t n = 0;
      for (const auto& r : dev_.ReceivedRequests()) {
        if (r.value("opcode", -1) == opcode) {
          ++n;
          body = r["body"];
        }
      }
      return n > before;
    });
    return ServerRequestCount(opcode) > before ? body : nlohmann::json();
  }

  TempDir dir_;
  DevServer dev_;
  std::optional<TrustedAuthorities> trusted_;
  std::shared_ptr<cv::ServerClient> client_;
  std::unique_ptr<cv::LocalIpcServer> service_;

  std::mutex checkMutex_;
  std::vector<std::string> checkCalls_;
  std::string checkRefusal_;
};

// A game written in Python that says hello and prints what came back:
// "REPLY <opcode> <payload>" or "CLOSED" when the service hung up first (a
// reset counts: closing a connection whose hello was never read resets it).
inline const char kPythonGame[] = R"(
import json, socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
body = json.dumps({"request_game": "demo"}).encode()
s.sendall(struct.pack(">IHH", len(body), 1, 1) + body)
head = b""
while len(head) < 8:
    try:
        chunk = s.recv(8 - len(head))
    except ConnectionResetError:
        chunk = b""
    if not chunk:
        break
    head += chunk
if len(head) < 8:
    print("CLOSED" if not head else "PARTIAL")
else:
    n, op, ver = struct.unpack(">IHH", head)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    print("REPLY", op, data.decode())
)";

// What runs the peer as the unprivileged user "nobody" (root only).
inline const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};

// Runs kPythonGame against `port` in a process of its own, behind `prefix`
// (a program that runs the rest of its command line), for 30 seconds at
// most, and returns what it printed, its errors included.
inline std::string RunPeer(const std::vector<std::string>& prefix, std::uint16_t port) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", kPythonGame, std::to_string(port)});
  TempDir dir;
  const std::filesystem::path output = dir.path() / "output.txt";
  RunProgram(argv, output, 30);
  std::string out = ReadFileText(output);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline bool IsLaunchToken(const std::string& t) {
  if (t.size() != 48) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace cvtest
