// An account server that stops answering in the middle of a reply: it sends
// half a frame and closes, or it is killed while a request waits for its
// reply. The client must fail the request (it has no time-outs, so a server
// that merely goes quiet would hold it), and heal once the server is back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "client/server_client.h"
#include "client_fixtures.h"

namespace {

using cvtest::DevServerClientTest;
using nlohmann::json;

using ServerFault = DevServerClientTest;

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

}  // namespace
