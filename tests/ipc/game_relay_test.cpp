// The conversation of one game with the local service: the hello, each of
// the relayed requests and their failure replies, over real loopback
// connections and a real account server behind the launcher's ServerClient.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipc_fixture.h"

namespace cvtest {
namespace {

using nlohmann::json;

// Expected refusal for the row that asks for "Demo". The sentence quotes the slug as the game sent
// it, and the comparison is exact, so a change of wording or spacing in the service has to be made
// here too.
const char kCatalogSentenceDemo[] =
    "the account server's catalog has no game called 'Demo', so it cannot be signed in to. Its catalog entry "
    "is "
    "missing.";

// The game an admitted connection speaks for, as seen by the account server.
std::string AdmittedGame(IpcServiceTest& t, RawGame& game) {
  // The count is taken before the call so that the body read afterwards belongs to this request
  // and not to an earlier one with opcode 40. The game names "not-this-one" on purpose: the result
  // is the slug the service put in its place, which shows which game the connection was admitted
  // as.
  size_t before = t.ServerRequestCount(40);
  auto reply = game.Call(40, json{{"game", "not-this-one"}});
  if (!reply || reply->opcode != 41) return "<no reply>";
  return t.LatestServerBody(40, before).value("game", "<none>");
}

using GameRelayTest = IpcServiceTest;

// A hello asking for "demo" whose payload is exactly `size` bytes.
std::string PaddedHello(std::size_t size) {
  // Measures the hello with an empty pad and fills the rest with 'x', which JSON does not escape,
  // so each one adds exactly one byte. The bare hello is 32 bytes, so a size of 4096 gives 4064
  // pad characters. A size below 32 returns the bare hello, longer than asked.
  json hello{{"request_game", "demo"}, {"pad", ""}};
  const std::size_t bare = hello.dump().size();
  hello["pad"] = std::string(size > bare ? size - bare : 0, 'x');
  return hello.dump();
}

// One row of the hello table. A row with both refusal and admittedAs empty expects the connection
// to be closed without a reply; otherwise a non-empty refusal is looked at first.
struct HelloCase {
  const char* name;
  std::function<void(IpcServiceTest&)> setup;  // before the hello
  std::uint16_t opcode;
  // A function rather than a string because some rows send a token that exists only once their
  // setup has run. It is called a second time for rows that expect a check, so it must return the
  // same text each time.
  std::function<std::string(IpcServiceTest&)> payload;
  // Expected outcome: refusal text, or admitted game, or closed with nothing.
  std::string refusal;
  std::string admittedAs;
  // True when the reply must carry a token issued for this connection; false when it must hold
  // nothing but "ok".
  bool ownToken = false;
  // How many times this row alone may reach the request-game check.
  std::size_t checkCalls = 0;
};

// Each row opens a new connection, sends one first frame and compares the outcome, the number of
// check calls and the game the account server sees. The rows share one service, so everything a
// row changes is put back before or after it.
TEST_F(GameRelayTest, HelloTable) {
  // Captured by reference: a row's setup fills it and its payload reads it later. It is cleared
  // after each row, so an empty value means that the row registered nothing.
  std::string launched;  // a token the launcher registered for "demo"
  const std::vector<HelloCase> cases = {
      {"registered token, request_game names another game",
       [&](IpcServiceTest& t) { launched = t.service_->IssueToken("demo"); }, 1,
       [&](IpcServiceTest&) {
         // The two fields disagree so that the row shows which one counts: the token's game,
         // "demo", is admitted and "other" is ignored without a check.
         return json{{"token", launched}, {"request_game", "other"}}.dump();
       },
       "", "demo", false, 0},
      {"registered token that is already claimed still admits",
       [&](IpcServiceTest& t) {
         launched = t.service_->IssueToken("other");
         ASSERT_EQ(t.service_->ClaimToken("other"), launched);
       },
       1,
       [&](IpcServiceTest&) {
         // The setup has already claimed this start, so a hello by name could no longer use it.
         // Presenting the token itself still admits.
         return json{{"token", launched}}.dump();
       },
       "", "other", false, 0},
      {"unregistered token without request_game", nullptr, 1,
       [](IpcServiceTest&) {
         return json{{"token", std::string(48, 'a')}}.dump();
       },
       "unrecognized launch token", "", false, 0},
      {"empty hello object", nullptr, 1, [](IpcServiceTest&) { return std::string("{}"); },
       "unrecognized launch token", "", false, 0},
      {"hello that is a JSON array", nullptr, 1, [](IpcServiceTest&) { return std::string("[\"demo\"]"); },
       "unrecognized launch token", "", false, 0},
      {"request_game as a number counts as absent", nullptr, 1,
       [](IpcServiceTest&) { return std::string(R"({"request_game": 7})"); }, "unrecognized launch token", "",
       false, 0},
      {"nobody signed in", [](IpcServiceTest& t) { t.service_->SetSignedIn(false); }, 1,
       [](IpcServiceTest&) {
         return json{{"request_game", "demo"}}.dump();
       },
       "nobody is signed in to the launcher yet", "", false, 0},
      {"slug differing only in case", nullptr, 1,
       [](IpcServiceTest&) {
         // The signed-in state and the catalog are both in order here; only the capital letter
         // makes the slug unknown. The refusal comes before the check, which is why the row
         // expects no call.
         return json{{"request_game", "Demo"}}.dump();
       },
       kCatalogSentenceDemo, "", false, 0},
      {"unclaimed start admitted without token or check",
       [&](IpcServiceTest& t) { launched = t.service_->IssueToken("demo"); }, 1,
       [](IpcServiceTest&) {
         // The hello carries no token, yet the start registered in the setup admits it. The reply
         // holds no token either, because the connection relies on the launcher's registration and
         // needs none of its own.
         return json{{"request_game", "demo"}}.dump();
       },
       "", "demo", false, 0},
      {"no start: the check admits and a token is issued", nullptr, 1,
       [](IpcServiceTest&) {
         // No start is registered for "other", so admission depends on the check, which sees the
         // slug once and lets it through.
         return json{{"request_game", "other"}}.dump();
       },
       "", "other", true, 1},
      {"token of the wrong type counts as absent", nullptr, 1,
       [](IpcServiceTest&) { return std::string(R"({"token": 12, "request_game": "demo"})"); }, "", "demo",
       true, 1},
      {"the check refuses with its own text",
       [](IpcServiceTest& t) { t.SetCheckRefusal("A newer version of Demo Game is being installed."); }, 1,
       [](IpcServiceTest&) {
         return json{{"request_game", "demo"}}.dump();
       },
       "A newer version of Demo Game is being installed.", "", false, 1},
      {"first frame of another opcode", nullptr, 30,
       [](IpcServiceTest&) {
         return json{{"request_game", "demo"}}.dump();
       },
       "", "", false, 0},
      {"first frame not JSON", nullptr, 1, [](IpcServiceTest&) { return std::string("{\"request_game\": "); },
       "", "", false, 0},
      {"first frame with an empty payload", nullptr, 1, [](IpcServiceTest&) { return std::string(); }, "", "",
       false, 0},
      {"hello of 4096 bytes", nullptr, 1, [](IpcServiceTest&) { return PaddedHello(4096); }, "", "demo", true,
       1},
      {"hello of 4097 bytes is not read", nullptr, 1, [](IpcServiceTest&) { return PaddedHello(4097); }, "",
       "", false, 0},
      {"hello of 1 MiB is not read", nullptr, 1, [](IpcServiceTest&) { return PaddedHello(1 << 20); }, "", "",
       false, 0},
  };

  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.name);
    // These two resets undo what an earlier row's setup left, such as a signed-out service or a
    // refusal text. They have to come before this row's setup, or they would wipe out what it
    // arranges.
    service_->SetSignedIn(true);
    SetCheckRefusal("");
    // The recorded calls add up over the whole table, so each row is judged by the difference from
    // this count.
    const std::size_t callsBefore = CheckCalls().size();
    // Rows without a setup hold an empty std::function, and calling one throws.
    if (c.setup) c.setup(*this);

    RawGame game;
    ASSERT_TRUE(game.Connect(service_->port()));
    // A hello that is not read may be cut short by the service's close.
    const bool sent = game.SendRaw(c.opcode, c.payload(*this));
    // Only rows that expect a reply insist on a complete write. For the others a failed write is
    // acceptable, and the close checked below is what decides.
    if (!c.refusal.empty() || !c.admittedAs.empty()) {
      ASSERT_TRUE(sent);
    }
    if (c.refusal.empty() && c.admittedAs.empty()) {
      EXPECT_TRUE(game.ClosedWithoutData());
    } else {
      auto reply = game.Read();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->version, 1);
      if (!c.refusal.empty()) {
        EXPECT_EQ(reply->opcode, 3);
        EXPECT_EQ(reply->json(), (json{{"message", c.refusal}}));
        // A refusal is the last thing sent: after the one reply with opcode 3 the service ends the
        // connection.
        EXPECT_TRUE(game.ClosedWithoutData());
      } else {
        EXPECT_EQ(reply->opcode, 2);
        json body = reply->json();
        EXPECT_EQ(body.value("ok", false), true) << reply->payload;
        // The body size is checked as well as the fields, so an unexpected extra field fails the
        // row: "ok" and "token" make two, "ok" alone makes one. A launcher token is therefore
        // never echoed back to the game in these rows.
        if (c.ownToken) {
          ASSERT_EQ(body.size(), 2u) << reply->payload;
          const std::string token = body.value("token", "");
          EXPECT_TRUE(IsLaunchToken(token)) << token;
          EXPECT_EQ(service_->FindTokenGame(token), c.admittedAs);
        } else {
          EXPECT_EQ(body.size(), 1u) << reply->payload;
        }
        // The reply does not name the game, so one relayed request is used to find out. It also
        // shows that the connection is usable after the hello.
        EXPECT_EQ(AdmittedGame(*this, game), c.admittedAs);
      }
    }
    EXPECT_EQ(CheckCalls().size() - callsBefore, c.checkCalls);
    // The payload is parsed only for rows that reached the check. Others send text that is not
    // JSON, on which json::parse would throw. It has to happen before the token is cleared below.
    if (c.checkCalls > 0) {
      EXPECT_EQ(CheckCalls().back(), json::parse(c.payload(*this)).value("request_game", ""));
    }
    // A start left registered and unclaimed could admit a later row's "demo" hello without the
    // check, and that row would then see neither its own token nor its check call.
    if (!launched.empty()) service_->RemoveToken(launched);
    launched.clear();
  }
}

// One launcher start covers one hello by name. The first connection uses it up, and later ones
// need either a token or the check. The Hello objects hold their connections, so they stay in
// scope for as long as a token's lifetime is being tested.
TEST_F(GameRelayTest, SecondConnectionOfOneStartGetsItsOwnToken) {
  const std::string launched = service_->IssueToken("demo");

  Hello first = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(first.reply.has_value());
  EXPECT_EQ(first.reply->opcode, 2);
  EXPECT_EQ(first.reply->json(), (json{{"ok", true}}));
  EXPECT_TRUE(CheckCalls().empty());

  // The start was claimed by the first hello, so this identical hello takes the other path: one
  // check call and a token of its own in the reply.
  Hello second = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(second.reply.has_value());
  EXPECT_EQ(second.reply->opcode, 2);
  const std::string own = second.reply->json().value("token", "");
  ASSERT_TRUE(IsLaunchToken(own)) << second.reply->payload;
  EXPECT_NE(own, launched);
  EXPECT_EQ(CheckCalls(), std::vector<std::string>{"demo"});

  // While the second connection lives, its token admits further connections
  // without the check, and is not sent back.
  Hello third = SayHello(json{{"token", own}});
  ASSERT_TRUE(third.reply.has_value());
  EXPECT_EQ(third.reply->opcode, 2);
  EXPECT_EQ(third.reply->json(), (json{{"ok", true}}));
  EXPECT_EQ(CheckCalls().size(), 1u);
  EXPECT_EQ(AdmittedGame(*this, third.game), "demo");

  // A further hello by name is not admitted on the strength of that token:
  // it goes through the check like the second one did.
  Hello fourth = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(fourth.reply.has_value());
  EXPECT_EQ(fourth.reply->opcode, 2);
  EXPECT_TRUE(IsLaunchToken(fourth.reply->json().value("token", ""))) << fourth.reply->payload;
  EXPECT_EQ(CheckCalls().size(), 2u);

  // Ending the connection it was issued for retires it; the launcher's own
  // registration is untouched.
  second.game.Close();
  // The service notices the closed socket on its own time, so the test polls instead of looking
  // once.
  EXPECT_TRUE(WaitFor([&] { return !service_->IsTokenRegistered(own); }));
  EXPECT_TRUE(service_->IsTokenRegistered(launched));
  // The same token that admitted the third connection is now refused, which shows that retiring it
  // affects hellos and not just the lookup.
  Hello late = SayHello(json{{"token", own}});
  ASSERT_TRUE(late.reply.has_value());
  EXPECT_EQ(late.reply->opcode, 3);
  EXPECT_EQ(late.reply->json(), (json{{"message", "unrecognized launch token"}}));

  // The other connections are still served.
  EXPECT_EQ(AdmittedGame(*this, first.game), "demo");
}

// One request sent over an admitted connection, with the reply the game must get and the body that
// must arrive at the account server.
struct RequestCase {
  const char* name;
  std::uint16_t opcode;
  json request;
  std::function<void(const json& reply)> checkReply;
  json serverBody;  // what the account server must receive (null: not contacted)
};

// All rows run on one connection and in this order, because later ones build on earlier ones: the
// load returns the stored save, the second unlock finds the achievement already unlocked, and the
// list shows its unlock time. Several requests name "other" as their game, and the account server
// must still receive "demo".
TEST_F(GameRelayTest, RequestTable) {
  const std::string launched = service_->IssueToken("demo");
  Hello h = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(h.reply.has_value());
  ASSERT_EQ(h.reply->opcode, 2);

  // The expected value is captured by copy because the returned function outlives this call's
  // parameter.
  auto exactly = [](json expected) { return [expected](const json& r) { EXPECT_EQ(r, expected); }; };
  const std::vector<RequestCase> cases = {
      {"store save", 32, json{{"save", {{"level", 3}, {"name", "Zoë"}}}, {"game", "other"}},
       exactly(json{{"ok", true}}), json{{"game", "demo"}, {"save", {{"level", 3}, {"name", "Zoë"}}}}},
      {"load save", 30, json{{"game", "other"}},
       exactly(json{{"ok", true}, {"save", {{"level", 3}, {"name", "Zoë"}}}}), json{{"game", "demo"}}},
      {"store a save that is not an object", 32, json{{"save", json::array({1, "two", nullptr})}},
       exactly(json{{"ok", true}}), json{{"game", "demo"}, {"save", json::array({1, "two", nullptr})}}},
      {"unlock achievement", 42, json{{"code", "first_steps"}, {"game", "other"}},
       exactly(json{{"ok", true}, {"newly_unlocked", true}}),
       json{{"game", "demo"}, {"code", "first_steps"}}},
      {"unlock it again: the server's reply as it is", 42, json{{"code", "first_steps"}},
       exactly(json{{"ok", true}, {"newly_unlocked", false}}),
       json{{"game", "demo"}, {"code", "first_steps"}}},
      {"achievements", 40, json{{"game", "other"}},
       [](const json& r) {
         // An ASSERT inside this function leaves only the function, not the test, so the table
         // goes on with its next row. The reply holds the list and no "ok" field.
         ASSERT_EQ(r.size(), 1u) << r;
         const json& list = r["achievements"];
         ASSERT_TRUE(list.is_array()) << r;
         ASSERT_EQ(list.size(), 2u) << r;
         EXPECT_EQ(list[0].value("code", ""), "first_steps");
         // Present because the unlock rows above have already run for this account.
         EXPECT_TRUE(list[0].contains("unlocked_at")) << r;
         EXPECT_EQ(list[1].value("code", ""), "second_steps");
       },
       json{{"game", "demo"}}},
      {"friends", 46, json::object(),
       [](const json& r) {
         ASSERT_EQ(r.size(), 2u) << r;
         EXPECT_EQ(r["ok"], true);
         ASSERT_TRUE(r["friends"].is_array()) << r;
         ASSERT_EQ(r["friends"].size(), 2u) << r;
         EXPECT_EQ(r["friends"][0].value("username", ""), "bob");
         EXPECT_EQ(r["friends"][1].value("username", ""), "carol");
         // Carol's request is still waiting for an answer at this point; the friend action row
         // further down accepts it.
         EXPECT_EQ(r["friends"][1].value("incoming", false), true);
       },
       json::object()},
      {"friend request", 48, json{{"friend", "dave"}}, exactly(json{{"ok", true}, {"accepted", false}}),
       json{{"friend", "dave"}}},
      {"friend request refused: the server's reply as it is", 48, json{{"friend", "nobody-here"}},
       exactly(json{{"ok", false}, {"error", "there is no account with that name"}}),
       json{{"friend", "nobody-here"}}},
      {"friend action", 50, json{{"friend", "carol"}, {"action", "accept"}}, exactly(json{{"ok", true}}),
       json{{"friend", "carol"}, {"action", "accept"}}},
      {"presence", 52, json{{"status", "In the menu"}, {"joinable", "room-1"}, {"game", "other"}},
       exactly(json{{"ok", true}}),
       json{{"game", "demo"}, {"status", "In the menu"}, {"joinable", "room-1"}}},
      {"presence with a joinable of the wrong type sends it empty", 52,
       json{{"status", "Playing"}, {"joinable", true}}, exactly(json{{"ok", true}}),
       json{{"game", "demo"}, {"status", "Playing"}, {"joinable", ""}}},
      {"ticket", 58, json{{"game", "other"}},
       [](const json& r) {
         // Exactly "ok" and "ticket": with no intent set for the game, the reply must not contain
         // an intent field.
         ASSERT_EQ(r.size(), 2u) << r;
         EXPECT_EQ(r["ok"], true);
         EXPECT_TRUE(r["ticket"].is_string() && !r["ticket"].get<std::string>().empty()) << r;
       },
       json{{"game", "demo"}}},
      {"send message", 74, json{{"to", "bob"}, {"body", "hello bob"}}, exactly(json{{"ok", true}}),
       json{{"to", "bob"}, {"body", "hello bob"}}},
      {"store save without save: not relayed", 32, json{{"game", "demo"}}, exactly(json{{"ok", false}}),
       nullptr},
      {"odd opcode 31", 31, json::object(), exactly(json{{"message", "unsupported opcode on local hop"}}),
       nullptr},
      {"second hello", 1, json{{"request_game", "demo"}},
       exactly(json{{"message", "unsupported opcode on local hop"}}), nullptr},
      {"an account-server opcode games may not use", 10, json::object(),
       exactly(json{{"message", "unsupported opcode on local hop"}}), nullptr},
  };

  // Rows whose expected reply is the error reply.
  auto isErrorRow = [](const RequestCase& c) { return c.opcode == 1 || c.opcode == 10 || c.opcode == 31; };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int serverOpcode = c.opcode;
    // Serves both kinds of row: for a request that must not be relayed the count has to stay at
    // this value, and for the others it marks where this row's own request begins.
    const std::size_t before = ServerRequestCount(serverOpcode);
    auto reply = h.game.Call(c.opcode, c.request);
    ASSERT_TRUE(reply.has_value());
    const bool unsupported = isErrorRow(c);
    // A reply carries the request's opcode plus one, so 32 is answered with 33. Unsupported
    // opcodes get 3 instead, and unlike a refused hello they leave the connection open: the error
    // rows follow one another on it.
    EXPECT_EQ(reply->opcode, unsupported ? 3 : c.opcode + 1);
    EXPECT_EQ(reply->version, 1);
    json body = reply->json();
    ASSERT_TRUE(body.is_object()) << reply->payload;
    c.checkReply(body);
    if (c.serverBody.is_null()) {
      EXPECT_EQ(ServerRequestCount(serverOpcode), before);
    } else {
      // The whole body is compared, so a field the game added, or a "game" that was not replaced,
      // would fail the row.
      EXPECT_EQ(LatestServerBody(serverOpcode, before), c.serverBody);
    }
  }
  service_->RemoveToken(launched);
}

// A malformed payload in a request, unlike one in the hello, does not end the connection. Each row
// gets the reply that belongs to its opcode, and the next row uses the same connection.
TEST_F(GameRelayTest, PayloadsThatAreNotObjectsAreStillAnswered) {
  Hello h = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(h.reply.has_value());
  ASSERT_EQ(h.reply->opcode, 2);
  // Compared at the end of the test, after all rows, to show that none of the three malformed
  // saves reached the account server.
  const std::size_t stores = ServerRequestCount(32);

  struct Row {
    const char* name;
    std::uint16_t opcode;
    std::string payload;
    std::uint16_t replyOpcode;
  };
  const std::vector<Row> rows = {
      {"store save, not JSON", 32, "{\"save\": ", 33},
      {"store save, an array", 32, "[{\"save\": 1}]", 33},
      {"store save, empty", 32, "", 33},
      {"achievements, not JSON", 40, "\x01\x02garbage", 41},
      {"unlock, a number", 42, "42", 43},
      {"presence, a string", 52, "\"status\"", 53},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(h.game.SendRaw(r.opcode, r.payload));
    auto reply = h.game.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, r.replyOpcode);
    json body = reply->json();
    EXPECT_TRUE(body.is_object()) << reply->payload;
    if (r.opcode == 32) {
      EXPECT_EQ(body, (json{{"ok", false}}));
    }
    // The list has to be an array even for a payload that could not be read, so that a game can
    // walk through it without testing its type.
    if (r.opcode == 40) {
      EXPECT_TRUE(body["achievements"].is_array()) << reply->payload;
    }
  }
  EXPECT_EQ(ServerRequestCount(32), stores);
}

// An intent is kept per game and leaves with the first successful ticket reply for that game.
TEST_F(GameRelayTest, TicketHandsOverThePendingIntentOnce) {
  Hello h = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(h.reply.has_value());
  ASSERT_EQ(h.reply->opcode, 2);
  service_->SetIntent("demo", json{{"join", "room-7"}});
  service_->SetIntent("other", json{{"invite", "bob"}});

  auto first = h.game.Call(58, json::object());
  ASSERT_TRUE(first.has_value());
  json body = first->json();
  EXPECT_EQ(body.value("ok", false), true) << first->payload;
  // Indexing a non-const json adds a null for a missing key, so an absent intent shows up as a
  // failed comparison with the payload printed.
  EXPECT_EQ(body["intent"], (json{{"join", "room-7"}})) << first->payload;

  // The same request again: it still gets a ticket, but the intent was handed over by the first
  // reply.
  auto second = h.game.Call(58, json::object());
  ASSERT_TRUE(second.has_value());
  body = second->json();
  EXPECT_EQ(body.value("ok", false), true) << second->payload;
  EXPECT_FALSE(body.contains("intent")) << second->payload;

  // Another game's intent is not touched.
  EXPECT_EQ(service_->TakeIntent("other"), (json{{"invite", "bob"}}));
}

TEST_F(GameRelayTest, FailureRepliesWithTheAccountServerStopped) {
  Hello h = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(h.reply.has_value());
  ASSERT_EQ(h.reply->opcode, 2);
  service_->SetIntent("demo", json{{"join", "room-9"}});
  // Stopped only after the hello has been answered, so the rows below test the relaying of
  // requests on a connection already admitted.
  dev_.Stop();

  const json didNotAnswer = {{"ok", false}, {"error", "the server did not answer"}};
  struct Row {
    std::uint16_t opcode;
    json request;
    json reply;
  };
  // Failure replies differ by opcode and keep the fields a game reads on success: 40 gives an
  // empty list and no "ok", 46 gives "ok" false with an empty list, and 58 adds the game's slug to
  // its error.
  const std::vector<Row> rows = {
      {30, json::object(), json{{"ok", false}}},
      {32, json{{"save", {{"level", 1}}}}, json{{"ok", false}}},
      {40, json::object(), json{{"achievements", json::array()}}},
      {42, json{{"code", "first_steps"}}, json{{"ok", false}, {"newly_unlocked", false}}},
      {46, json::object(), json{{"ok", false}, {"friends", json::array()}}},
      {48, json{{"friend", "dave"}}, didNotAnswer},
      {50, json{{"friend", "carol"}, {"action", "decline"}}, didNotAnswer},
      {52, json{{"status", "x"}, {"joinable", ""}}, json{{"ok", false}}},
      {58, json::object(),
       json{{"ok", false}, {"error", "the account server could not be reached"}, {"game", "demo"}}},
      {74, json{{"to", "bob"}, {"body", "hi"}}, didNotAnswer},
  };
  // The connection outlives every failure, since all rows are sent over the same one.
  for (const Row& r : rows) {
    SCOPED_TRACE("opcode " + std::to_string(r.opcode));
    auto reply = h.game.Call(r.opcode, r.request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, r.opcode + 1);
    EXPECT_EQ(reply->json(), r.reply);
  }

  // The intent survived the failed ticket request and comes with the first
  // ticket once the account server is back.
  std::string error;
  ASSERT_TRUE(dev_.Restart(&error)) << error;
  auto ticket = h.game.Call(58, json::object());
  ASSERT_TRUE(ticket.has_value());
  json body = ticket->json();
  EXPECT_EQ(body.value("ok", false), true) << ticket->payload;
  EXPECT_EQ(body["intent"], (json{{"join", "room-9"}})) << ticket->payload;
}

// Half-sent and oversized hellos from many connections at once: each is
// closed as soon as its header announces more than a hello may hold, so
// none of them makes the service keep (or even receive) its bytes.
TEST_F(GameRelayTest, ManyOversizedHellosAreClosedAtTheirHeader) {
  constexpr int kConnections = 32;
  // All connections stay open together until the vector is destroyed, so the service has to deal
  // with them side by side.
  std::vector<RawGame> games(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(games[i].Connect(service_->port()));
    // Announces the largest frame, sends a little of it and stops.
    const std::uint32_t length = cv::kMaxFramePayload;
    // The header is eight bytes: the payload length in four, highest byte first, then two for the
    // opcode and two for the version. The shifts write the length in that order whatever the
    // machine's own byte order is.
    const unsigned char header[8] = {static_cast<unsigned char>(length >> 24),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length),
                                     0,
                                     1,
                                     0,
                                     1};
    ASSERT_TRUE(games[i].WriteAll(header, sizeof header));
    // The result is deliberately not checked: the service may have closed the connection on seeing
    // the header, and then this write can fail.
    games[i].WriteAll(std::string(R"({"request_game":"demo","pad":")"));
  }
  // A second loop, so that every connection has been opened and has sent its header before the
  // first one is examined.
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(games[i].ClosedWithoutData());
  }
  // The service still admits a game.
  Hello h = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(h.reply.has_value());
  EXPECT_EQ(h.reply->opcode, 2);
}

// A service started without any request-game check admits a game that
// asks by name and issues it a token of its own.
TEST_F(GameRelayTest, HelloWithoutRequestGameCheckIsAdmittedWithItsOwnToken) {
  // A separate server beside the fixture's own. It shares none of that one's settings, so the
  // signed-in state and the catalog, both needed for a hello by name, are set here.
  cv::LocalIpcServer unchecked(0);
  unchecked.SetSignedIn(true);
  unchecked.SetCatalogSlugs({"demo", "other"});
  ASSERT_TRUE(unchecked.Start(client_));
  RawGame game;
  ASSERT_TRUE(game.Connect(unchecked.port()));
  auto reply = game.Call(1, json{{"request_game", "other"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->opcode, 2) << reply->payload;
  const std::string token = reply->json().value("token", "");
  EXPECT_TRUE(IsLaunchToken(token)) << reply->payload;
  EXPECT_EQ(unchecked.FindTokenGame(token), "other");
  // The helper counts requests at the fixture's account server. That works for this server too
  // because it was started with the same client.
  EXPECT_EQ(AdmittedGame(*this, game), "other");
  EXPECT_TRUE(CheckCalls().empty());
}

// The operating system's random source failing: no token is ever made up,
// and a game that would need one of its own is refused in words.
TEST_F(GameRelayTest, FailingRandomSourceIssuesNoToken) {
  cv::LocalIpcServer service(0);
  service.SetSignedIn(true);
  service.SetCatalogSlugs({"demo"});
  // Installed before the first token is asked for. It reports failure and leaves the buffer
  // untouched.
  service.SetRandomSource([](void*, std::size_t) { return false; });
  // An empty string is how both issuing calls report that they have no token to give.
  EXPECT_EQ(service.IssueToken("demo"), "");
  EXPECT_EQ(service.IssueConnectionToken("demo"), "");
  EXPECT_EQ(service.ClaimToken("demo"), "");  // nothing was registered
  ASSERT_TRUE(service.Start(client_));
  RawGame game;
  ASSERT_TRUE(game.Connect(service.port()));
  // There is no start to claim and no check to refuse, so the hello gets as far as needing its own
  // token and fails there.
  auto reply = game.Call(1, json{{"request_game", "demo"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->opcode, 3);
  EXPECT_EQ(reply->json(), (json{{"message", "the launcher could not issue a launch token"}}));
  EXPECT_TRUE(game.ClosedWithoutData());
}

// An account server that answers a ticket request with neither a ticket nor
// an error text.
TEST_F(GameRelayTest, TicketWithoutTicketOrErrorGetsTheRelayOwnText) {
  Hello h = SayHello(json{{"request_game", "demo"}});
  ASSERT_TRUE(h.reply.has_value());
  ASSERT_EQ(h.reply->opcode, 2);
  service_->SetIntent("demo", json{{"join", "room-3"}});
  const struct {
    const char* name;
    const char* serverReply;
  } rows[] = {
      {"ok without a ticket", R"({"ok":true})"},
      {"refusal with an empty error", R"({"ok":false,"error":""})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string error;
    // The scripted answer applies to one request only, so each row sets it again and the ticket
    // request after the loop gets a real answer.
    ASSERT_TRUE(dev_.Control(std::string("reply_next op=58 ") + r.serverReply, &error)) << error;
    auto reply = h.game.Call(58, json::object());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, 59);
    EXPECT_EQ(reply->json(),
              (json{{"ok", false}, {"error", "the server would not issue a ticket"}, {"game", "demo"}}));
  }
  // The intent stayed for the first real ticket.
  auto ticket = h.game.Call(58, json::object());
  ASSERT_TRUE(ticket.has_value());
  // The default is a null json, so a missing intent fails the comparison instead of throwing.
  EXPECT_EQ(ticket->json().value("intent", json()), (json{{"join", "room-3"}})) << ticket->payload;
}

// No start exists for "other", so the connection has a token of its own whose removal can be
// observed.
TEST_F(GameRelayTest, OverlongFrameEndsTheConnectionAndRetiresItsToken) {
  Hello h = SayHello(json{{"request_game", "other"}});
  ASSERT_TRUE(h.reply.has_value());
  const std::string own = h.reply->json().value("token", "");
  ASSERT_TRUE(IsLaunchToken(own));
  // A header announcing one byte more than a frame may carry.
  const unsigned char header[8] = {0x01, 0x00, 0x00, 0x01, 0x00, 30, 0x00, 0x01};
  // Only the header is sent. The announced length, 0x01000001 or 16,777,217 bytes, is enough to
  // end the connection, with no payload byte following.
  ASSERT_TRUE(h.game.WriteAll(header, sizeof header));
  EXPECT_TRUE(h.game.ClosedWithoutData());
  // Polled because the game may see the close before the service has finished removing the token.
  EXPECT_TRUE(WaitFor([&] { return !service_->IsTokenRegistered(own); }));
}

}  // namespace
}  // namespace cvtest
