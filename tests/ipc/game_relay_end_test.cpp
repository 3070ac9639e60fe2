// However a game connection ends, the service is left with nothing of it:
// the launch token issued for that connection alone is no longer
// registered, the connection is closed (the game sees its end) and the
// service counts no open connection, while the launcher's own launch tokens
// stay registered.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc_fixture.h"
#include "support/raw_socket.h"

namespace cvtest {
namespace {

using nlohmann::json;

using GameRelayEndTest = IpcServiceTest;

struct EndCase {
  const char* name;
  // The hello, sent as it is; empty for a row that sends its own first bytes.
  json hello;
  // Whether the hello is admitted with a token of the connection's own.
  bool ownToken;
  // What the request-game check answers.
  std::string checkRefusal;
  // Drives the connection to its end after the hello (and its reply, when
  // one is expected) and checks what the game saw on the way.
  std::function<void(GameRelayEndTest&, RawGame&)> end;
};

TEST_F(GameRelayEndTest, EveryWayOutRetiresTheConnection) {
  const std::vector<EndCase> cases = {
      {"hello that is not JSON", nullptr, false, "",
       [](GameRelayEndTest&, RawGame& game) {
         ASSERT_TRUE(game.SendRaw(1, "{\"request_game\": "));
         EXPECT_TRUE(game.ClosedWithoutData());
       }},
      {"first frame of another opcode", nullptr, false, "",
       [](GameRelayEndTest&, RawGame& game) {
         ASSERT_TRUE(game.Send(30, json{{"request_game", "other"}}));
         EXPECT_TRUE(game.ClosedWithoutData());
       }},
      {"hello announcing more than a hello may hold", nullptr, false, "",
       [](GameRelayEndTest&, RawGame& game) {
         ASSERT_TRUE(game.WriteAll(FrameHeader(1 << 20, 1)));
         EXPECT_TRUE(game.ClosedWithoutData());
       }},
      {"game leaves halfway through its hello", nullptr, false, "",
       [](GameRelayEndTest&, RawGame& game) {
         ASSERT_TRUE(game.WriteAll(FrameHeader(40, 1) + "{\"request_"));
         game.ShutdownWrite();
         EXPECT_TRUE(game.ClosedWithoutData());
       }},
      {"unknown token", json{{"token", std::string(48, 'b')}}, false, "",
       [](GameRelayEndTest&, RawGame& game) {
         auto reply = game.Read();
         ASSERT_TRUE(reply.has_value());
         EXPECT_EQ(reply->opcode, 3);
         EXPECT_EQ(reply->json(), (json{{"message", "unrecognized launch token"}}));
         EXPECT_TRUE(game.ClosedWithoutData());
       }},
      {"refused by the request-game check", json{{"request_game", "other"}}, false,
       "Close the running copy first.",
       [](GameRelayEndTest&, RawGame& game) {
         auto reply = game.Read();
         ASSERT_TRUE(reply.has_value());
         EXPECT_EQ(reply->opcode, 3);
         EXPECT_EQ(reply->json(), (json{{"message", "Close the running copy first."}}));
         EXPECT_TRUE(game.ClosedWithoutData());
       }},
      {"game closes right after its hello", json{{"request_game", "other"}}, true, "",
       [](GameRelayEndTest&, RawGame& game) { game.Close(); }},
      {"game leaves halfway through a request", json{{"request_game", "other"}}, true, "",
       [](GameRelayEndTest&, RawGame& game) {
         ASSERT_TRUE(game.WriteAll(FrameHeader(200, 32) + "{\"save\": {\"lev"));
         game.Close();
       }},
      {"game resets the connection while its request is relayed", json{{"request_game", "other"}}, true, "",
       [](GameRelayEndTest&, RawGame& game) {
         ASSERT_TRUE(game.Send(40, json::object()));
         game.ResetOnClose();
         game.Close();
       }},
      {"frame longer than any frame may be", json{{"request_game", "other"}}, true, "",
       [](GameRelayEndTest&, RawGame& game) {
         ASSERT_TRUE(game.WriteAll(FrameHeader(cv::kMaxFramePayload + 1, 32)));
         EXPECT_TRUE(game.ClosedWithoutData());
       }},
      {"account server gone: failure reply, then the game leaves", json{{"request_game", "other"}}, true, "",
       [](GameRelayEndTest& t, RawGame& game) {
         t.dev_.Stop();
         auto reply = game.Call(46, json::object());
         ASSERT_TRUE(reply.has_value());
         EXPECT_EQ(reply->json(), (json{{"ok", false}, {"friends", json::array()}}));
         std::string error;
         ASSERT_TRUE(t.dev_.Restart(&error)) << error;
         game.Close();
       }},
      {"the service stops while the game is connected", json{{"request_game", "other"}}, true, "",
       [](GameRelayEndTest& t, RawGame& game) {
         t.service_->Stop();
         EXPECT_TRUE(game.ClosedWithoutData());
       }},
  };

  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!service_->running()) {
      ASSERT_TRUE(service_->Start(client_));
    }
    SetCheckRefusal(c.checkRefusal);
    // A launch of another game that no connection may take away.
    const std::string launched = service_->IssueToken("demo");

    RawGame game;
    ASSERT_TRUE(game.Connect(service_->port()));
    std::string own;
    if (!c.hello.is_null()) {
      ASSERT_TRUE(game.Send(1, c.hello));
      if (c.ownToken) {
        auto reply = game.Read();
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->opcode, 2) << reply->payload;
        own = reply->json().value("token", "");
        ASSERT_TRUE(IsLaunchToken(own)) << reply->payload;
        EXPECT_TRUE(service_->IsTokenRegistered(own));
      }
    }
    c.end(*this, game);

    EXPECT_TRUE(WaitFor([&] { return service_->OpenConnectionCount() == 0; }));
    if (!own.empty()) {
      EXPECT_TRUE(WaitFor([&] { return !service_->IsTokenRegistered(own); }));
    }
    EXPECT_TRUE(service_->IsTokenRegistered(launched));
    service_->RemoveToken(launched);
  }
}

// A peer of another operating-system user is closed before any of it is
// read, so nothing of it is left either.
TEST_F(GameRelayEndTest, PeerOfAnotherUserLeavesNothingBehind) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "running a peer as another user needs root; run the tests as root to cover this";
  }
  const std::string out = RunPeer(kAsNobody, service_->port());
  EXPECT_EQ(out, "CLOSED");
  EXPECT_TRUE(CheckCalls().empty());
  EXPECT_EQ(service_->OpenConnectionCount(), 0u);
}

// A connection served on the caller's thread (one end of a socket pair) is
// retired the same way before Serve returns.
TEST_F(GameRelayEndTest, ServeReturnsWithTheConnectionRetired) {
  RawSocket ends[2];
  ASSERT_TRUE(RawSocketPair(ends));
  std::thread handler(
      [&] { service_->Serve(cv::FramedConnection(static_cast<cv::platform::SocketHandle>(ends[0]))); });
  cv::FramedConnection game(static_cast<cv::platform::SocketHandle>(ends[1]));
  std::optional<cv::Frame> hello = cv::MakeJsonFrame(1, json{{"request_game", "other"}});
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(game.WriteFrame(*hello));
  std::optional<cv::Frame> reply = game.ReadFrame();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->opcode, 2);
  const std::string own = cv::ParseJsonPayload(reply->payload).value("token", "");
  ASSERT_TRUE(IsLaunchToken(own)) << reply->payload;
  EXPECT_TRUE(service_->IsTokenRegistered(own));
  // Half a request, then the game's end.
  ASSERT_TRUE(game.WriteExact("\x00\x00\x00\x10\x00\x1e", 6));
  RawShutdownWrite(ends[1]);
  handler.join();
  EXPECT_FALSE(service_->IsTokenRegistered(own));
  char byte;
  EXPECT_EQ(RawRecv(ends[1], &byte, 1), 0);  // the service's end is closed
}

}  // namespace
}  // namespace cvtest
