// An account server that stops answering: it sends half a frame and closes,
// it is killed while a request waits for its reply, it accepts and then says
// nothing, or it answers too late or with a reply that cannot be framed. The
// client must fail the request within its time-outs, never read one
// request's reply as another's, and heal once the server answers again.
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/server_client.h"
#include "client_fixtures.h"
#include "net/framed_connection.h"
#include "net/tls_client.h"

namespace {

using cvtest::DevServerClientTest;
using cvtest::ScriptedClientTest;
using nlohmann::json;

using ServerFault = DevServerClientTest;
using ScriptedFault = ScriptedClientTest;

// Short limits, so that a silent server is noticed quickly, yet long enough
// for a handshake on a busy machine; the late replies below come well after.
const cv::ConnectionTimeouts kShortLimits{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};

constexpr auto kBound = std::chrono::seconds(60);

// Runs `call` on another thread and waits for it, bounded. A call still
// blocked at the bound is released by killing the server, so the test fails
// instead of hanging.
template <typename T>
std::optional<T> Bounded(cvtest::DevServer& server, std::function<T()> call) {
  std::future<T> result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(kBound) != std::future_status::ready) {
    server.Kill();
    result.wait();
    return std::nullopt;
  }
  return result.get();
}

struct StallCase {
  const char* command;
  std::vector<int> opcodes;  // what the server receives for the failed request
};

TEST_F(ServerFault, HalfAReplyThenCloseFailsTheRequestAndTheNextOneHeals) {
  const std::vector<StallCase> cases = {
      // The request stalls, the resume works, the repeated request stalls too.
      {"stall_next 2 op=46", {46, 1, 46}},
      // The request stalls, then so does the resume.
      {"stall_next 2", {46, 1}},
  };
  for (const StallCase& c : cases) {
    SignIn();
    ASSERT_TRUE(server.Control(c.command)) << c.command;
    std::optional<std::optional<json>> friends =
        Bounded<std::optional<json>>(server, [this] { return client.GetFriends(); });
    ASSERT_TRUE(friends.has_value()) << c.command << ": the request did not return";
    EXPECT_FALSE(friends->has_value()) << c.command << ": " << cvtest::Describe(*friends);
    EXPECT_EQ(OpcodesSinceMark(), c.opcodes) << c.command;

    ASSERT_TRUE(server.Control("reset"));
    std::optional<std::optional<json>> again =
        Bounded<std::optional<json>>(server, [this] { return client.GetFriends(); });
    ASSERT_TRUE(again.has_value()) << c.command << ": the next request did not return";
    EXPECT_TRUE(again->has_value()) << c.command << ": the next request did not heal";
  }
}

TEST_F(ServerFault, ServerKilledWhileARequestWaitsFailsItAndARestartHeals) {
  SignIn();
  ASSERT_TRUE(server.Control("hang_next op=58"));
  std::future<std::string> ticket = std::async(std::launch::async, [this] {
    std::string error;
    std::string t = client.GetGameTicket("demo", &error);
    return t.empty() ? "error: " + error : "ticket: " + t;
  });
  // The server has read the request and holds it unanswered.
  EXPECT_TRUE(cvtest::WaitFor([&] {
    for (int op : OpcodesSinceMark())
      if (op == 58) return true;
    return false;
  }));
  EXPECT_EQ(ticket.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the request returned before the server was killed";
  server.Kill();
  ASSERT_EQ(ticket.wait_for(kBound), std::future_status::ready)
      << "the request still waits for a dead server";
  EXPECT_EQ(ticket.get(), "error: the account server could not be reached");

  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  std::optional<std::optional<json>> friends =
      Bounded<std::optional<json>>(server, [this] { return client.GetFriends(); });
  ASSERT_TRUE(friends.has_value());
  EXPECT_TRUE(friends->has_value()) << "the session did not resume after the restart";
}

// Runs `call` on another thread and waits for it, bounded; nothing when it
// is still blocked at the bound (the thread is then left to the process).
template <typename T>
std::optional<T> WithinBound(std::function<T()> call) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(call));
  std::future<T> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(kBound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

struct SilentCase {
  const char* name;
  bool acceptQueueFull;  // the connect itself gets no answer
};

// Names the row in test listings.
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentServer : public ScriptedClientTest, public ::testing::WithParamInterface<SilentCase> {};

// A listening socket nobody accepts from: the system completes the TCP
// handshake for the first connection waiting in its queue, and leaves a
// connection unanswered once that queue is full.
TEST_P(SilentServer, ConnectFailsWithinItsLimits) {
  cv::Listener listener;
  ASSERT_TRUE(cv::Listen(listener, "127.0.0.1", 0, 0));
  const uint16_t port = listener.LocalPort();
  cv::FramedConnection filler;
  if (GetParam().acceptQueueFull) {
    ASSERT_TRUE(filler.Connect("127.0.0.1", port));
  }

  auto client = std::make_shared<cv::ServerClient>();
  client->SetTimeouts(kShortLimits);
  std::optional<std::string> error = WithinBound<std::string>([client, port] {
    return client->Connect("127.0.0.1", port) ? std::string("connected") : client->LastError();
  });
  ASSERT_TRUE(error.has_value()) << GetParam().name << ": the connect did not end";
  const std::string expected = GetParam().acceptQueueFull
                                   ? "could not reach 127.0.0.1:" + std::to_string(port)
                                   : "TLS handshake failed: " + cv::TlsErrorText(MBEDTLS_ERR_SSL_TIMEOUT);
  EXPECT_EQ(*error, expected) << GetParam().name;
  EXPECT_FALSE(client->IsConnected()) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Servers, SilentServer,
                         ::testing::Values(SilentCase{"accepts_and_never_answers", false},
                                           SilentCase{"never_accepts", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedFault, LateReplyWhileSignedInCountsAsNoneAndIsRepeated) {
  client.SetTimeouts(kShortLimits);
  Serve({{{"delay", 6}, {"reply", {{"ok", true}, {"friends", {"late"}}}}},
         Reply({{"ok", true}}),
         Reply({{"ok", true}, {"friends", {"second"}}})},
        true);
  std::optional<json> friends = client.GetFriends();
  ASSERT_TRUE(friends.has_value());
  EXPECT_EQ(*friends, json::array({"second"}));
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 46, 1, 46}));
  EXPECT_EQ(server.Count("connect"), 2);
}

// The bytes of one frame, as hex text for the scripted server.
std::string FrameHex(uint32_t length, uint16_t opcode, const std::string& payload) {
  static const char kDigits[] = "0123456789abcdef";
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
  bytes.push_back(static_cast<char>(opcode >> 8));
  bytes.push_back(static_cast<char>(opcode & 0xFF));
  bytes.push_back(0);
  bytes.push_back(1);
  bytes += payload;
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xF]);
  }
  return hex;
}

struct OutOfStepCase {
  const char* name;
  json firstReply;  // the scripted step answering the first sign-in
};

// Names the row in test listings.
void PrintTo(const OutOfStepCase& c, std::ostream* os) { *os << c.name; }

class ScriptedOutOfStep : public ScriptedClientTest, public ::testing::WithParamInterface<OutOfStepCase> {};

// Before anyone has signed in, a reply that cannot be read or framed fails its
// request; every later request gets its own reply, never one that was sent
// for an earlier request on the abandoned stream.
TEST_P(ScriptedOutOfStep, LaterRequestsGetTheirOwnReplies) {
  client.SetTimeouts(kShortLimits);
  Serve({GetParam().firstReply, Reply({{"ok", true}, {"session", "tok-2"}}),
         Reply({{"ok", true}, {"session", "tok-3"}}), Reply({{"ok", true}, {"session", "tok-4"}})},
        false);
  cv::LoginResult first = client.Login("alice", "pw");
  EXPECT_FALSE(first.ok) << GetParam().name << ": " << first.session;
  EXPECT_EQ(first.error, "connection error") << GetParam().name;
  EXPECT_FALSE(client.IsConnected()) << GetParam().name;
  for (const char* session : {"tok-2", "tok-3", "tok-4"}) {
    cv::LoginResult r = client.Login("alice", "pw");
    EXPECT_TRUE(r.ok) << GetParam().name << ": " << r.error;
    EXPECT_EQ(r.session, session) << GetParam().name;
  }
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 20, 20, 20})) << GetParam().name;
  EXPECT_EQ(server.Count("connect"), 2) << GetParam().name;
}

const std::string kStale = R"({"ok":true,"session":"stale"})";

INSTANTIATE_TEST_SUITE_P(
    Replies, ScriptedOutOfStep,
    ::testing::Values(
        // Answered after the reply time-out, on the connection given up.
        OutOfStepCase{"late", {{"delay", 5}, {"reply", {{"ok", true}, {"session", "stale"}}}}},
        // A length above the frame limit, then a frame that would pass for the
        // next reply.
        OutOfStepCase{
            "over_long",
            {{"raw_hex", FrameHex(cv::kMaxFramePayload + 1, 21, "") + FrameHex(kStale.size(), 21, kStale)}}},
        // Half a payload, then silence past the reply time-out.
        OutOfStepCase{"half_payload", {{"raw_hex", FrameHex(kStale.size(), 21, kStale.substr(0, 10))}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
