// The local service itself: its registries, its life cycle, who it admits,
// and many games at once.

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_fixture.h"
#include "support/raw_socket.h"

namespace cvtest {
namespace {

using nlohmann::json;

// ---- registries (no listener needed) ----

TEST(LocalIpcServerRegistry, TokensAreFreshLowercaseHex) {
  cv::LocalIpcServer service(0);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = service.IssueToken("demo");
    ASSERT_TRUE(IsLaunchToken(t)) << t;
    EXPECT_TRUE(seen.insert(t).second) << "repeated token " << t;
    EXPECT_TRUE(service.IsTokenRegistered(t));
    EXPECT_EQ(service.FindTokenGame(t), "demo");
  }
}

TEST(LocalIpcServerRegistry, TwoLaunchesClaimOneTokenEachAndAThirdFindsNone) {
  cv::LocalIpcServer service(0);
  const std::string a = service.IssueToken("demo");
  const std::string b = service.IssueToken("demo");
  const std::string other = service.IssueToken("other");
  std::set<std::string> claimed = {service.ClaimToken("demo"), service.ClaimToken("demo")};
  EXPECT_EQ(claimed, (std::set<std::string>{a, b}));
  EXPECT_EQ(service.ClaimToken("demo"), "");
  EXPECT_EQ(service.ClaimToken("Demo"), "");
  // Claimed tokens stay registered and still name their game.
  EXPECT_TRUE(service.IsTokenRegistered(a));
  EXPECT_EQ(service.FindTokenGame(b), "demo");
  EXPECT_EQ(service.ClaimToken("other"), other);
}

TEST(LocalIpcServerRegistry, ConnectionTokensAreNeverClaimedAsLaunches) {
  cv::LocalIpcServer service(0);
  const std::string own = service.IssueConnectionToken("demo");
  ASSERT_TRUE(IsLaunchToken(own));
  EXPECT_EQ(service.FindTokenGame(own), "demo");
  EXPECT_EQ(service.ClaimToken("demo"), "");
}

TEST(LocalIpcServerRegistry, LookupsOfUnknownAndEmptyTokens) {
  cv::LocalIpcServer service(0);
  EXPECT_FALSE(service.IsTokenRegistered(""));
  const std::string t = service.IssueToken("demo");
  EXPECT_FALSE(service.IsTokenRegistered(""));
  EXPECT_EQ(service.FindTokenGame(""), std::nullopt);
  EXPECT_EQ(service.FindTokenGame(std::string(48, '0')), std::nullopt);
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != t) {
    EXPECT_FALSE(service.IsTokenRegistered(upper));
  }

  service.RemoveToken(std::string(48, '0'));  // never issued: nothing changes
  service.RemoveToken("");
  EXPECT_TRUE(service.IsTokenRegistered(t));
  service.RemoveToken(t);
  EXPECT_FALSE(service.IsTokenRegistered(t));
  EXPECT_EQ(service.FindTokenGame(t), std::nullopt);
}

TEST(LocalIpcServerRegistry, IntentsTable) {
  struct Row {
    const char* name;
    json value;
    bool stored;
  };
  const std::vector<Row> rows = {
      {"object of one member", json{{"join", "room-7"}}, true},
      {"object of two members", json{{"invite", "bob"}, {"x", 1}}, true},
      {"empty object", json::object(), false},
      {"null", nullptr, false},
      {"array", json::array({1}), false},
      {"text", "join", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cv::LocalIpcServer service(0);
    service.SetIntent("demo", json{{"old", true}});
    service.SetIntent("demo", r.value);
    if (r.stored) {
      EXPECT_EQ(service.TakeIntent("demo"), r.value);
    }
    EXPECT_EQ(service.TakeIntent("demo"), std::nullopt);
  }
  cv::LocalIpcServer service(0);
  service.SetIntent("demo", json{{"join", "a"}});
  service.SetIntent("other", json{{"join", "b"}});
  EXPECT_EQ(service.TakeIntent("other"), (json{{"join", "b"}}));
  EXPECT_EQ(service.TakeIntent("demo"), (json{{"join", "a"}}));
}

TEST(LocalIpcServerRegistry, CatalogueIsExactAndReplacedWhole) {
  cv::LocalIpcServer service(0);
  EXPECT_FALSE(service.IsCatalogSlug("demo"));
  service.SetCatalogSlugs({"demo", "other"});
  EXPECT_TRUE(service.IsCatalogSlug("demo"));
  EXPECT_TRUE(service.IsCatalogSlug("other"));
  EXPECT_FALSE(service.IsCatalogSlug("Demo"));
  EXPECT_FALSE(service.IsCatalogSlug("demo "));
  EXPECT_FALSE(service.IsCatalogSlug(""));
  service.SetCatalogSlugs({"third"});
  EXPECT_FALSE(service.IsCatalogSlug("demo"));
  EXPECT_TRUE(service.IsCatalogSlug("third"));
}

// ---- life cycle ----

TEST(LocalIpcServerLifecycle, DestroyingANeverStartedServiceReturnsAtOnce) {
  const size_t threads = ThreadCount();
  {
    cv::LocalIpcServer service;
    EXPECT_FALSE(service.running());
    EXPECT_FALSE(service.IsTokenRegistered(""));
    service.Stop();  // not running: nothing to do
  }
  EXPECT_EQ(ThreadCount(), threads);
}

TEST(LocalIpcServerLifecycle, StartOnATakenPortFailsAndLeavesNoThread) {
  // Someone else listens on the port first.
  std::uint16_t taken = 0;
  const RawSocket other = RawListenLoopback(&taken);
  ASSERT_NE(other, kNoRawSocket);

  cv::ServerClient client;  // never connected: Start must not need it
  const size_t threads = ThreadCount();
  {
    cv::LocalIpcServer service(taken);
    service.SetSignedIn(true);
    EXPECT_FALSE(service.Start(client));
    EXPECT_FALSE(service.running());
    EXPECT_EQ(ThreadCount(), threads);
  }
  EXPECT_EQ(ThreadCount(), threads);
  RawClose(other);
}

using LocalIpcServerTest = IpcServiceTest;

TEST_F(LocalIpcServerTest, StopWithGamesConnectedReturnsAndLeavesNoThread) {
  const size_t before = ThreadCount();
  // Admitted games idle in their request loop, one never says hello, one
  // is in the middle of a frame.
  std::vector<Hello> games;
  for (int i = 0; i < 5; ++i) {
    games.push_back(SayHello(json{{"request_game", "demo"}}));
    ASSERT_TRUE(games.back().reply.has_value());
    ASSERT_EQ(games.back().reply->opcode, 2);
  }
  RawGame silent;
  ASSERT_TRUE(silent.Connect(service_->port()));
  RawGame halfway;
  ASSERT_TRUE(halfway.Connect(service_->port()));
  const unsigned char partial[5] = {0, 0, 0, 10, 0};
  ASSERT_TRUE(halfway.WriteAll(partial, sizeof partial));
  // Each connection is admitted after the same-user check, one after the
  // other; under Wine every check reads the whole TCP table, slowly on a
  // busy machine.
  ASSERT_TRUE(WaitFor([&] { return ThreadCount() >= before + 7; }, std::chrono::seconds(60)));

  service_->Stop();
  EXPECT_FALSE(service_->running());
  // Stop joined the accept thread and every handler.
  EXPECT_LE(ThreadCount(), before - 1);
  for (Hello& g : games) EXPECT_TRUE(g.game.ClosedWithoutData());
  EXPECT_TRUE(silent.ClosedWithoutData());
  EXPECT_TRUE(halfway.ClosedWithoutData());
  // Own tokens went with their connections.
  for (Hello& g : games) EXPECT_FALSE(service_->IsTokenRegistered(g.reply->json().value("token", "")));

  // Nobody listens any more.
  RawGame late;
  EXPECT_FALSE(late.Connect(service_->port()));
  service_->Stop();  // a second Stop does nothing
}

TEST_F(LocalIpcServerTest, StartsAgainAfterStop) {
  service_->Stop();
  ASSERT_TRUE(service_->Start(*client_));
  Hello h = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(h.reply.has_value());
  EXPECT_EQ(h.reply->opcode, 2);
  EXPECT_FALSE(service_->Start(*client_));  // already running
}

// A port the service had just been serving, with connections that it closed
// first (leaving them in TIME_WAIT), is listened on again at once.
TEST_F(LocalIpcServerTest, RestartsOnTheSameFixedPortRightAfterStop) {
  const std::uint16_t port = service_->port();
  std::vector<Hello> games;
  for (int i = 0; i < 3; ++i) {
    games.push_back(SayHello(json{{"request_game", "demo"}}));
    ASSERT_TRUE(games.back().reply.has_value());
  }
  service_->Stop();
  for (Hello& g : games) EXPECT_TRUE(g.game.ClosedWithoutData());
  games.clear();

  cv::LocalIpcServer again(port);
  again.SetSignedIn(true);
  again.SetCatalogSlugs({"demo"});
  ASSERT_TRUE(again.Start(client_));
  EXPECT_EQ(again.port(), port);
  RawGame game;
  ASSERT_TRUE(game.Connect(port));
  auto reply = game.Call(1, json{{"request_game", "demo"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->opcode, 2) << reply->payload;
}

// A handler inside an account-server request that the server never answers
// does not hold Stop up; it keeps what it uses and ends once the request
// returns, after the service and the test's own session are gone.
TEST_F(LocalIpcServerTest, StopFinishesWhileTheAccountServerIsSilent) {
  Hello h = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(h.reply.has_value());
  ASSERT_EQ(h.reply->opcode, 2);
  const std::string own = h.reply->json().value("token", "");
  std::string error;
  ASSERT_TRUE(dev_.Control("hang_next op=40", &error)) << error;
  const size_t before = ServerRequestCount(40);
  ASSERT_TRUE(h.game.Send(40, json::object()));
  ASSERT_TRUE(WaitFor([&] { return ServerRequestCount(40) > before; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    service_->Stop();
    stopped = true;
  });
  const bool finished = WaitFor([&] { return stopped.load(); }, std::chrono::seconds(30));
  if (!finished) {
    ASSERT_TRUE(dev_.Control("reset", &error)) << error;  // let the test end either way
  }
  stopper.join();
  EXPECT_TRUE(finished) << "Stop waited for the silent account server";
  EXPECT_FALSE(service_->running());

  // Everything the handler uses outlives the owners' references to it.
  std::weak_ptr<cv::ServerClient> session = client_;
  service_.reset();
  client_.reset();
  EXPECT_FALSE(session.expired());
  ASSERT_TRUE(dev_.Control("reset", &error)) << error;
  EXPECT_TRUE(WaitFor([&] { return session.expired(); }, std::chrono::seconds(60)));
  // The game got no reply: its connection was shut down by Stop.
  EXPECT_TRUE(h.game.ClosedWithoutData());
}

// Connections that never send their hello are bounded: beyond the limit, a
// new one is closed unread, and room is made again as waiting ones go.
TEST_F(LocalIpcServerTest, ConnectionsWaitingForTheirHelloAreBounded) {
  const size_t before = ThreadCount();
  const size_t limit = cv::LocalIpcServer::kMaxAwaitingHello;
  std::vector<RawGame> idle(limit);
  for (size_t i = 0; i < limit; ++i) ASSERT_TRUE(idle[i].Connect(service_->port())) << i;
  ASSERT_TRUE(WaitFor([&] { return ThreadCount() >= before + limit; }, std::chrono::seconds(30)));

  RawGame refused;
  ASSERT_TRUE(refused.Connect(service_->port()));
  refused.Send(1, json{{"request_game", "demo"}});
  EXPECT_TRUE(refused.ClosedWithoutData());

  // A connection that has sent its hello no longer counts.
  auto reply = idle[0].Call(1, json{{"request_game", "demo"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->opcode, 2);
  for (size_t i = 1; i < limit / 2; ++i) idle[i].Close();
  bool admitted = false;
  WaitFor([&] {
    Hello h = SayHello(json{{"request_game", "other"}});
    admitted = h.reply.has_value() && h.reply->opcode == 2;
    return admitted;
  });
  EXPECT_TRUE(admitted);
}

// Six games each send at once a request frame of 2 MiB that parses into a
// tree of some 700,000 objects. Once they have their replies, the service
// has handed the memory of those frames and trees back.
TEST_F(LocalIpcServerTest, MemoryOfLargeFramesIsHandedBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#endif
  constexpr int kGames = 6;
  std::vector<Hello> games;
  for (int i = 0; i < kGames; ++i) {
    games.push_back(SayHello(json{{"request_game", "demo"}}));
    ASSERT_TRUE(games.back().reply.has_value());
  }
  const size_t baseline = ResidentMiB();
  {
    std::string big = "[{}";
    while (big.size() < (2u << 20)) big += ",{}";
    big += "]";
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (Hello& g : games) {
      senders.emplace_back([&] {
        // Sent from the one buffer, so that this side allocates nothing.
        const auto n = static_cast<std::uint32_t>(big.size());
        const unsigned char header[8] = {static_cast<unsigned char>(n >> 24),
                                         static_cast<unsigned char>(n >> 16),
                                         static_cast<unsigned char>(n >> 8),
                                         static_cast<unsigned char>(n),
                                         0,
                                         31,
                                         0,
                                         1};
        if (!g.game.WriteAll(header, sizeof header) || !g.game.WriteAll(big)) return;
        auto reply = g.game.Read();
        if (reply && reply->opcode == 3) ++answered;
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(answered.load(), kGames);
  }
  // The handlers free and hand back right after writing their replies.
  size_t after = 0;
  EXPECT_TRUE(WaitFor([&] {
    after = ResidentMiB();
    return after < baseline + 64;
  })) << "resident before "
      << baseline << " MiB, after " << after << " MiB";
}

// ---- who is admitted ----

// A game that sends its hello and half-closes its side at once, before the
// service has looked at who it is, is still the same user's game.
TEST_F(LocalIpcServerTest, GameThatHalfClosesRightAfterItsHelloIsAdmitted) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RawGame game;
    ASSERT_TRUE(game.Connect(service_->port()));
    ASSERT_TRUE(game.Send(1, json{{"request_game", "demo"}}));
    ASSERT_TRUE(game.ShutdownWrite());
    auto reply = game.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, 2) << reply->payload;
  }
}

TEST_F(LocalIpcServerTest, PeerOfTheSameUserIsAdmitted) {
  const std::string out = RunPeer({}, service_->port());
  EXPECT_EQ(out.rfind("REPLY 2 ", 0), 0u) << out;
}

TEST_F(LocalIpcServerTest, PeerOfAnotherUserIsClosedUnanswered) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "running a peer as another user needs root; run the tests as root to cover this";
  }
  // A launch is registered, so the hello would be admitted at once if the
  // peer were let in.
  const std::string launched = service_->IssueToken("demo");
  const std::string out = RunPeer(kAsNobody, service_->port());
  EXPECT_EQ(out, "CLOSED");
  EXPECT_TRUE(CheckCalls().empty());
  // The launch was not claimed by the refused peer.
  EXPECT_EQ(service_->ClaimToken("demo"), launched);
}

// ---- many games at once ----

TEST_F(LocalIpcServerTest, TwoHundredGamesFiftyRequestsEach) {
  constexpr int kGames = 200;
  constexpr int kRequests = 50;
  auto GameOf = [](int g) { return std::string(g % 2 ? "demo" : "other"); };
  // Each game cycles through these, starting at its own offset, so a reply
  // out of order or meant for another connection shows. One step in five
  // reaches the account server, and its reply depends on the game the
  // connection speaks for ("demo" has two achievements, "other" one).
  struct Step {
    std::uint16_t opcode;
    json request;
    std::uint16_t replyOpcode;
  };
  const std::vector<Step> steps = {
      {40, json{{"game", "demo"}}, 41},
      {31, json::object(), 3},
      {32, json::object(), 33},  // no save: answered by the service itself
      {1, json{{"request_game", "demo"}}, 3},
      {65535, json::object(), 3},
  };
  auto replyIsRight = [](const Step& s, const std::string& game, const json& r) {
    switch (s.opcode) {
      case 40:
        return r.size() == 1 && r["achievements"].is_array() &&
               r["achievements"].size() == (game == "demo" ? 2u : 1u);
      case 32:
        return r == json{{"ok", false}};
      default:
        return r == json{{"message", "unsupported opcode on local hop"}};
    }
  };

  std::vector<RawGame> games(kGames);
  std::vector<std::string> tokens(kGames);
  for (int g = 0; g < kGames; ++g) {
    ASSERT_TRUE(games[g].Connect(service_->port(), 120)) << "game " << g;
  }
  for (int g = 0; g < kGames; ++g) {
    auto reply = games[g].Call(1, json{{"request_game", GameOf(g)}});
    ASSERT_TRUE(reply.has_value()) << "game " << g;
    ASSERT_EQ(reply->opcode, 2) << "game " << g;
    tokens[g] = reply->json().value("token", "");
    ASSERT_TRUE(IsLaunchToken(tokens[g])) << reply->payload;
  }

  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::string> firstFailure(kGames);
  std::vector<std::thread> players;
  for (int g = 0; g < kGames; ++g) {
    players.emplace_back([&, g] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRequests; ++i) {
        const Step& s = steps[(g + i) % steps.size()];
        auto reply = games[g].Call(s.opcode, s.request);
        if (!reply || reply->opcode != s.replyOpcode || !replyIsRight(s, GameOf(g), reply->json())) {
          if (firstFailure[g].empty()) {
            firstFailure[g] = "game " + std::to_string(g) + " request " + std::to_string(i) + " opcode " +
                              std::to_string(s.opcode) + ": " +
                              (reply ? std::to_string(reply->opcode) + " " + reply->payload : "no reply");
          }
          ++wrong;
          if (!reply) return;
        }
      }
    });
  }
  go = true;
  for (auto& t : players) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& f : firstFailure) {
    if (!f.empty()) ADD_FAILURE() << f;
  }

  for (auto& g : games) g.Close();
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& t : tokens) {
          if (service_->IsTokenRegistered(t)) return false;
        }
        return true;
      },
      std::chrono::seconds(30)));
  service_->Stop();
}

}  // namespace
}  // namespace cvtest
