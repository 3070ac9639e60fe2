// A game's request relayed through the local service to the development
// account server, against the same request sent straight to that server
// over TLS by a second ServerClient. Both paths run side by side, rounds
// interleaved, against one server process, so drift in the server (it is
// Python) hits both alike.
// usage: ipc_relay_bench [round trips]   (default 2000)
//
// Prints the median round trip of each path and their ratio (goal <= 1.3),
// then a 16 MiB cloud save stored and loaded through each path and the
// throughput ratio (goal >= 0.7). The launcher's own cost is also printed as
// the absolute difference, since the server's time dominates both paths.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../tests/ipc/raw_game.h"
#include "bench/bench_util.h"
#include "client/server_client.h"
#include "ipc/local_ipc_server.h"
#include "net/operations.h"
#include "support/dev_server.h"
#include "support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char kSeed[] = R"({
  "games": [{"slug": "demo", "name": "Demo Game", "latest_version": "1.0",
             "achievements": [{"code": "first_steps", "name": "First steps", "description": "Start the game."}]}],
  "accounts": [{"username": "alice", "password": "alice-pass", "email": "alice@example.org", "email_verified": true}]
})";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

bool SignIn(cv::ServerClient& c, uint16_t port) {
  if (!c.Connect("localhost", port)) {
    std::fprintf(stderr, "connect: %s\n", c.LastError().c_str());
    return false;
  }
  cv::LoginResult r = c.Login("alice", "alice-pass");
  if (!r.ok) std::fprintf(stderr, "login: %s\n", r.error.c_str());
  return r.ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long long trips = cvbench::SizeArgument(argc, argv, 2000);
  cvbench::ScratchDir dir("ipc");
  if (!dir.ok()) return 1;
  cvtest::WriteFileText(dir.path() / "seed.json", kSeed);
  cvtest::DevServer server;
  cvtest::DevServerOptions opts;
  opts.seedFile = (dir.path() / "seed.json").string();
  std::string error;
  if (!server.Start(dir.path() / "data", opts, &error)) {
    std::fprintf(stderr, "development server: %s\n", error.c_str());
    return 1;
  }
  ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  if (!cv::NetworkStartup()) return 1;

  cv::ServerClient launcherClient;
  cv::ServerClient directClient;
  if (!SignIn(launcherClient, server.port()) || !SignIn(directClient, server.port())) return 1;

  cv::LocalIpcServer service(0);
  service.SetSignedIn(true);
  service.SetCatalogSlugs({"demo"});
  if (!service.Start(launcherClient)) {
    std::fprintf(stderr, "the local service did not start\n");
    return 1;
  }
  using cv::Op;
  using cv::ReplyTo;
  using cv::Wire;
  // A request the service answers itself: the reply opcode of a load.
  const std::uint16_t unsupported = ReplyTo(Wire(Op::LoadSave));
  cvtest::RawGame game;
  if (!game.Connect(service.port(), 120)) return 1;
  auto hello = game.Call(Wire(Op::Hello), json{{"request_game", "demo"}});
  if (!hello || hello->opcode != Wire(Op::HelloReply)) {
    std::fprintf(stderr, "hello refused\n");
    return 1;
  }

  // Round trips: the achievements list of the game (a read that touches the
  // server's database), the game's way and the launcher's own way.
  for (int i = 0; i < 50; ++i) {  // warm-up
    game.Call(Wire(Op::GetAchievements), json::object());
    directClient.GetAchievements("demo");
  }
  std::vector<double> relayed, direct;
  relayed.reserve(trips);
  direct.reserve(trips);
  std::vector<double> localHop;
  for (long long i = 0; i < trips; ++i) {
    // Which path goes first alternates, so neither profits from the other.
    Clock::time_point t[3];
    std::optional<cvtest::RawFrame> r;
    std::optional<cv::Json> d;
    if (i % 2 == 0) {
      t[0] = Clock::now();
      r = game.Call(Wire(Op::GetAchievements), json::object());
      t[1] = Clock::now();
      d = directClient.GetAchievements("demo");
      t[2] = Clock::now();
      relayed.push_back(Micros(t[0], t[1]));
      direct.push_back(Micros(t[1], t[2]));
    } else {
      t[0] = Clock::now();
      d = directClient.GetAchievements("demo");
      t[1] = Clock::now();
      r = game.Call(Wire(Op::GetAchievements), json::object());
      t[2] = Clock::now();
      direct.push_back(Micros(t[0], t[1]));
      relayed.push_back(Micros(t[1], t[2]));
    }
    if (!r || r->opcode != ReplyTo(Wire(Op::GetAchievements)) || !d) {
      std::fprintf(stderr, "round trip %lld failed\n", i);
      return 1;
    }
    // The local hop alone: a request the service answers itself.
    auto a = Clock::now();
    auto u = game.Call(unsupported, json::object());
    localHop.push_back(Micros(a, Clock::now()));
    if (!u || u->opcode != Wire(Op::Error)) return 1;
  }
  const double relayedMedian = Median(relayed), directMedian = Median(direct);
  std::printf(
      "round trip (opcode 40, %lld each): relayed median %.1f us, direct median %.1f us, launcher adds %.1f "
      "us\n",
      trips, relayedMedian, directMedian, relayedMedian - directMedian);
  std::printf("local hop alone (opcode 31, answered by the service): median %.1f us\n", Median(localHop));

  // 16 MiB cloud save: one text member, sized so that the launcher's request
  // to the server (which adds the game's slug) still fits in one frame.
  const std::size_t saveBytes = cv::kMaxFramePayload - 256;
  std::string text(saveBytes, 'x');
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + (i / 97) % 26);
  const json save = text;
  const std::string storeRequest = json{{"save", save}}.dump();

  std::vector<double> relayedSave, directSave;
  for (int round = 0; round < 5; ++round) {
    auto a = Clock::now();
    bool okRelay = game.SendRaw(Wire(Op::StoreSave), storeRequest);
    auto stored = game.Read();
    auto loaded = game.Call(Wire(Op::LoadSave), json::object());
    auto b = Clock::now();
    bool okDirect = directClient.StoreSave("demo", save);
    auto back = directClient.LoadSave("demo");
    auto c = Clock::now();
    okRelay = okRelay && stored && stored->payload == R"({"ok":true})" && loaded &&
              loaded->opcode == ReplyTo(Wire(Op::LoadSave)) && loaded->payload.size() > saveBytes;
    okDirect =
        okDirect && back && back->is_string() && back->get_ref<const std::string&>().size() == saveBytes;
    if (!okRelay || !okDirect) {
      std::fprintf(stderr, "16 MiB save round %d failed (relayed %d, direct %d)\n", round, okRelay, okDirect);
      return 1;
    }
    relayedSave.push_back(Micros(a, b) / 1e6);
    directSave.push_back(Micros(b, c) / 1e6);
  }
  const double mib = 2.0 * static_cast<double>(saveBytes) / (1024.0 * 1024.0);  // stored and loaded
  const double relayedRate = mib / Median(relayedSave), directRate = mib / Median(directSave);
  std::printf(
      "16 MiB save, store + load (5 rounds each): relayed %.3f s (%.1f MiB/s), direct %.3f s (%.1f MiB/s)\n",
      Median(relayedSave), relayedRate, Median(directSave), directRate);

  std::printf("relay round trip ratio (relayed / direct, goal <= 1.3): %.2f\n", relayedMedian / directMedian);
  std::printf("16 MiB save throughput ratio (relayed / direct, goal >= 0.7): %.2f\n",
              relayedRate / directRate);
  game.Close();
  service.Stop();
  return 0;
}
