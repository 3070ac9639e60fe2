// Every request of the catalogue: once against the development server, and
// the reply shapes and defaults against scripted replies.
#include <gtest/gtest.h>

#include <functional>

#include "client/server_client.h"
#include "client_fixtures.h"

namespace {

using cvtest::Describe;
using cvtest::DevServerClientTest;
using cvtest::ScriptedClientTest;
using nlohmann::json;

using DevCatalogue = DevServerClientTest;

// Returns the first object in `list` whose `key` equals `value`, or JSON null when there is none,
// which callers test with is_null(). Elements that are not objects are skipped first because
// value() throws on them.
json FindBy(const json& list, const char* key, const std::string& value) {
  for (const auto& e : list)
    if (e.is_object() && e.value(key, "") == value) return e;
  return json();
}

// Two clients, alice and bob, talk to the same server, and its request log is compared with a
// table at the end. The calls are therefore order-sensitive: adding, removing or moving one means
// changing the table in the same way.
TEST_F(DevCatalogue, EveryOperationOnce) {
  // Sets `mark` after alice's own login, so the comparison at the end starts with the first
  // catalogue request.
  SignIn("alice");
  cv::ServerClient bob;
  ASSERT_TRUE(bob.Connect("localhost", server.port())) << bob.LastError();
  ASSERT_TRUE(bob.Login("bob", "bob-pass").ok);

  // 10, 12
  std::optional<json> games = client.GetGames();
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(games && games->is_array());
  ASSERT_FALSE(FindBy(*games, "slug", "demo").is_null()) << games->dump();
  std::optional<json> build = client.GetBuildInfo("demo", "windows");
  ASSERT_TRUE(build.has_value());
  // The default false makes a reply without "ok" fail just like a refusal.
  EXPECT_TRUE(cv::JsonMember(*build, "ok", false)) << build->dump();
  EXPECT_FALSE(cv::JsonMember(*build, "url", "").empty()) << build->dump();

  // 28, 54, 56: a new address, a new code, then the code from the "mail".
  std::optional<json> updated = client.UpdateAccount("alice.new@example.org");
  ASSERT_TRUE(updated.has_value());
  EXPECT_TRUE(cv::JsonMember(*updated, "ok", false)) << updated->dump();
  EXPECT_TRUE(client.ResendVerificationCode().has_value());
  // Read after the resend, so that it is the latest code. The same value is expected again in the
  // body of request 56 below.
  const std::string code = server.LastVerificationCode("alice");
  ASSERT_FALSE(code.empty());
  std::optional<json> verified = client.VerifyEmail(code);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(cv::JsonMember(*verified, "ok", false)) << verified->dump();

  // 30, 32
  const json save = {{"level", 3}, {"name", "Zo\xC3\xAB"}, {"items", {1, 2, 3}}};
  // An optional that holds JSON null means the request succeeded and there is no save. A refusal
  // gives an empty optional instead, as the unknown game shows three lines further on.
  EXPECT_EQ(client.LoadSave("demo"), json(nullptr));  // nothing stored yet
  EXPECT_TRUE(client.StoreSave("demo", save));
  // The nested array, the number and the non-ASCII name must all survive the round trip unchanged.
  EXPECT_EQ(client.LoadSave("demo"), save);
  EXPECT_FALSE(client.LoadSave("no-such-game").has_value());

  // 40, 42
  std::optional<json> achievements = client.GetAchievements("demo");
  ASSERT_TRUE(achievements && achievements->is_array() && !achievements->empty());
  std::optional<json> unlocked = client.UnlockAchievement("demo", "first_steps");
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_TRUE(cv::JsonMember(*unlocked, "ok", false)) << unlocked->dump();
  // Fetches the list again, since the one read earlier predates the unlock. This is the second
  // request 40 in the table.
  json first = FindBy(*client.GetAchievements("demo"), "code", "first_steps");
  EXPECT_TRUE(first.contains("unlocked_at")) << first.dump();

  // 48, 50, 46
  std::optional<json> asked = client.AddFriend("bob");
  ASSERT_TRUE(asked.has_value());
  EXPECT_TRUE(cv::JsonMember(*asked, "ok", false)) << asked->dump();
  // Read through bob's connection before he answers, because "incoming" describes the request from
  // the receiver's side.
  json pending = FindBy(*bob.GetFriends(), "username", "alice");
  EXPECT_TRUE(cv::JsonMember(pending, "incoming", false)) << pending.dump();
  std::optional<json> accepted = bob.AnswerFriend("alice", "accept");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(cv::JsonMember(*accepted, "ok", false)) << accepted->dump();

  // 52, seen by the friend
  EXPECT_TRUE(client.SetPresence("demo", "In the menu", "room-1"));
  // Bob can see alice's presence here because the friendship was accepted above.
  json friendEntry = FindBy(*bob.GetFriends(), "username", "alice");
  EXPECT_EQ(cv::JsonMember(friendEntry, "presence", ""), "In the menu") << friendEntry.dump();
  EXPECT_EQ(cv::JsonMember(friendEntry, "joinable", ""), "room-1") << friendEntry.dump();

  // 58
  std::string error = "stale";
  // `error` starts as "stale", so the empty text checked next proves that a success clears it.
  EXPECT_FALSE(client.GetGameTicket("demo", &error).empty());
  EXPECT_EQ(error, "");

  // 74, 76
  std::optional<json> sent = client.SendMessage("bob", "hello \xE2\x9C\x8C");
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(cv::JsonMember(*sent, "ok", false)) << sent->dump();
  std::optional<json> messages = bob.GetMessages();
  ASSERT_TRUE(messages && messages->is_array());
  // Searches by sender, so the check does not depend on where the message stands in the list.
  json msg = FindBy(*messages, "from", "alice");
  EXPECT_EQ(cv::JsonMember(msg, "body", ""), "hello \xE2\x9C\x8C") << messages->dump();

  // 68, 70, 72, 78, 80 (alice is an administrator)
  std::optional<json> looked = client.LookUpUser("bob");
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(cv::JsonMember(*looked, "username", ""), "bob") << looked->dump();
  std::optional<json> banned =
      client.UpdateUser("bob", json{{"banned", true}, {"ban_reason", "testing"}, {"username", "mallory"}});
  ASSERT_TRUE(banned.has_value());
  EXPECT_TRUE(cv::JsonMember(*banned, "ok", false)) << banned->dump();
  // The first argument wins over the "username" in the fields: "mallory" goes in and "bob" is
  // sent. LastBody() looks at the newest request only, so this check has to precede the next call.
  EXPECT_EQ(LastBody(), (json{{"banned", true}, {"ban_reason", "testing"}, {"username", "bob"}}));
  // Asks the server again, which shows that the ban was stored and not merely acknowledged.
  EXPECT_TRUE(cv::JsonMember(*client.LookUpUser("bob"), "banned", false));
  ASSERT_TRUE(client.UpdateUser("bob", json{{"banned", false}, {"ban_reason", ""}}).has_value());
  EXPECT_TRUE(client.ResendUserVerification("bob").has_value());
  std::optional<json> theirs = client.GetUserAchievements("bob", "demo");
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(cv::JsonMember(*theirs, "achievements", json()).is_array()) << theirs->dump();
  std::optional<json> accounts = client.ListAccounts("bo");
  ASSERT_TRUE(accounts.has_value());
  json list = cv::JsonArrayMember(*accounts, "accounts");
  // The filter "bo" matches "bob" but not "alice", so one must be present and the other absent.
  EXPECT_FALSE(FindBy(list, "username", "bob").is_null()) << accounts->dump();
  EXPECT_TRUE(FindBy(list, "username", "alice").is_null()) << accounts->dump();

  // The bodies as sent, in order (passwords and tokens are masked in the log).
  struct Sent {
    // One request as the server logged it, whichever client sent it.
    int opcode;
    json body;
  };
  // Requests of both clients in the order the server received them; the rows 46, 50 and 76 are
  // bob's. Repeated rows are separate calls: 30 stands for the load before storing, the load after
  // it and the unknown game, while the second 68 is the look-up that confirms the ban. Member
  // order inside a body does not matter, since JSON objects compare by content.
  const std::vector<Sent> expected = {
      {10, json::object()},
      {12, {{"slug", "demo"}, {"platform", "windows"}}},
      {28, {{"fields", {{"email", "alice.new@example.org"}}}}},
      {54, json::object()},
      {56, {{"code", code}}},
      {30, {{"game", "demo"}}},
      {32, {{"game", "demo"}, {"save", save}}},
      {30, {{"game", "demo"}}},
      {30, {{"game", "no-such-game"}}},
      {40, {{"game", "demo"}}},
      {42, {{"game", "demo"}, {"code", "first_steps"}}},
      {40, {{"game", "demo"}}},
      {48, {{"friend", "bob"}}},
      {46, json::object()},
      {50, {{"friend", "alice"}, {"action", "accept"}}},
      {52, {{"game", "demo"}, {"status", "In the menu"}, {"joinable", "room-1"}}},
      {46, json::object()},
      {58, {{"game", "demo"}}},
      {74, {{"to", "bob"}, {"body", "hello \xE2\x9C\x8C"}}},
      {76, json::object()},
      {68, {{"username", "bob"}}},
      {70, {{"banned", true}, {"ban_reason", "testing"}, {"username", "bob"}}},
      {68, {{"username", "bob"}}},
      {70, {{"banned", false}, {"ban_reason", ""}, {"username", "bob"}}},
      {72, {{"username", "bob"}}},
      {78, {{"username", "bob"}, {"game", "demo"}}},
      {80, {{"contains", "bo"}}},
  };
  auto all = server.ReceivedRequests();
  std::vector<json> got;
  for (size_t i = mark; i < all.size(); ++i) {
    int op = all[i].value("opcode", 0);
    // Only bob's login can appear here, because alice's lies before `mark`.
    if (op == 20) continue;  // bob's sign-in
    got.push_back(all[i]);
  }
  // Fatal on a mismatch, because the loop below indexes `got` by the positions of `expected`.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].value("opcode", 0), expected[i].opcode) << "request " << i;
    EXPECT_EQ(got[i].value("body", json()), expected[i].body)
        << "request " << i << " opcode " << expected[i].opcode;
  }
}

// Reseeds the server with no games and asks without signing in. The result must be an optional
// holding an empty array, which differs from both JSON null and an empty optional.
TEST_F(DevCatalogue, EmptyCatalogueGivesAnEmptyArray) {
  const auto seed = dir.path() / "empty-seed.json";
  ASSERT_TRUE(cvtest::WriteFileText(seed, R"({"games": []})"));
  ASSERT_TRUE(server.Admin({"seed", seed.string()}).has_value());
  EXPECT_EQ(client.GetGames(), json::array());
}

TEST_F(DevCatalogue, AdministratorOperationsRefusedForOthersReturnTheWholeReply) {
  SignIn("bob");
  std::optional<json> r = client.ListAccounts("");
  ASSERT_TRUE(r.has_value());
  // The default is true here, so the check passes only when the server really sent "ok" as false.
  // With a default of false, a reply lacking the member would pass too.
  EXPECT_FALSE(cv::JsonMember(*r, "ok", true));
  EXPECT_FALSE(cv::JsonMember(*r, "error", "").empty());
}

TEST_F(DevCatalogue, TicketAfterTheServerIsGoneCannotReachIt) {
  SignIn();
  // The server goes away after a successful login, so the client still holds a session and a
  // connection that no longer leads anywhere.
  server.Kill();
  std::string error;
  EXPECT_EQ(client.GetGameTicket("demo", &error), "");
  EXPECT_EQ(error, "the account server could not be reached");
}

TEST_F(DevCatalogue, TicketAfterARefusedResumeCannotReachIt) {
  SignIn();
  // Both steps are needed and must precede the ticket request. The drop costs the client its
  // connection and makes it resume, and the revoked session makes that resume fail. With the drop
  // alone, the resume could succeed and a ticket would come back.
  ASSERT_TRUE(server.Admin({"revoke-sessions", "alice"}).has_value());
  ASSERT_TRUE(server.Control("drop_next"));
  std::string error;
  EXPECT_EQ(client.GetGameTicket("demo", &error), "");
  EXPECT_EQ(error, "the account server could not be reached");
}

TEST_F(DevCatalogue, TicketWithoutSignInIsNoLongerValid) {
  // The server answers opcode 3 to a connection that has not signed in.
  std::string error;
  EXPECT_EQ(client.GetGameTicket("demo", &error), "");
  EXPECT_EQ(error, "your sign-in is no longer valid; sign in again");
  // An open connection is what separates this case from an unreachable server, and the two give
  // different texts.
  EXPECT_TRUE(client.IsConnected());
}

TEST_F(DevCatalogue, ErrorRepliesOnBothAttemptsGiveNothing) {
  SignIn();
  // The request and its repetition after a working resume both get an error
  // reply: the caller gets nothing, and the stream, still in step, stays.
  ASSERT_TRUE(server.Control("error_next 2 op=68"));
  EXPECT_FALSE(client.LookUpUser("bob").has_value());
  // 68 is the request, 1 the resume and the second 68 the repetition. The injected errors name
  // op=68, so the resume between them is answered normally.
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{68, 1, 68}));
  EXPECT_TRUE(client.IsConnected());
}

// One call of the catalogue against scripted replies.
struct ShapeCase {
  // Becomes part of the test's name, so it must be unique within its table and made only of
  // letters, digits and underscores.
  const char* name;
  // Decides whether the client has a session to resume. Without one a failed request is not
  // repeated, so the row needs a single step; with one, the steps must also cover the resume and
  // any repetition.
  bool signIn;
  std::vector<json> steps;  // after the sign-in
  // Makes the call and turns its result into text, so that optionals, flags, tickets and typed
  // replies can share one table type and one comparison.
  std::function<std::string(cv::ServerClient&)> call;
  std::string expected;
  std::vector<int> opcodes;  // expected after the sign-in; empty = not checked
};

// Names the row in test listings.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// Instantiated twice below, once for each table of rows.
class CatalogueShapes : public ScriptedClientTest, public ::testing::WithParamInterface<ShapeCase> {};

// Starts the script, makes the row's call and compares its text, then compares the opcodes that
// reached the server. The call has to come before the log is read.
TEST_P(CatalogueShapes, ResultAndRequests) {
  const ShapeCase& c = GetParam();
  Serve(c.steps, c.signIn);
  EXPECT_EQ(c.call(client), c.expected) << c.name;
  // An empty list skips the comparison, so a row cannot use it to claim that nothing was sent. The
  // tests at the end of the file check that separately.
  if (!c.opcodes.empty()) {
    std::vector<int> got = server.ReceivedOpcodes();
    // The login made by Serve() is the first opcode in the log and is not part of the row. The
    // empty test keeps erase() from running on an empty vector.
    if (c.signIn && !got.empty()) got.erase(got.begin());
    EXPECT_EQ(got, c.opcodes) << c.name;
  }
}

// Free functions, because the tables are built at namespace scope, where the protected helpers of
// the fixture cannot be reached.
json R(const json& v) { return {{"reply", v}}; }
// An error reply is marked by opcode 3. It leaves the connection usable, whereas Drop() ends it.
json Err() { return {{"reply", {{"message", "no"}}}, {"opcode", 3}}; }
json Drop() { return {{"drop", true}}; }

// Shows ticket and error in one text. Since `error` starts as "stale", a row expecting "error=" at
// the end also proves that the call cleared it.
std::string Ticket(cv::ServerClient& c, const std::string& game = "g") {
  std::string error = "stale";
  std::string ticket = c.GetGameTicket(game, &error);
  return "ticket=" + ticket + " error=" + error;
}

// Steps are used up in order, one for each request after the login. In presence_no_reply, Err()
// answers 52, the "ok" answers the resume 1 and the second Err() answers the repeated 52, hence
// {52, 1, 52}. In store_no_reply there is no session, so one Drop() ends the call after {32}.
// Inner braces decide the JSON type: {{"a", 1}} is an object, which makes "games" mistyped, while
// {1} is an array. Expected texts list members alphabetically, as dump() prints them, whatever
// order the reply was written in.
const ShapeCase kShapes[] = {
    // Lists: the member, an empty array when missing or mistyped; "ok" not looked at.
    {"games_missing", false, {R({{"ok", true}})}, [](auto& c) { return Describe(c.GetGames()); }, "[]", {10}},
    {"games_wrong_type",
     false,
     {R({{"ok", true}, {"games", {{"a", 1}}}})},
     [](auto& c) { return Describe(c.GetGames()); },
     "[]",
     {}},
    {"games_ok_false",
     false,
     {R({{"ok", false}, {"games", {1}}})},
     [](auto& c) { return Describe(c.GetGames()); },
     "[1]",
     {}},
    {"games_no_reply", false, {Drop()}, [](auto& c) { return Describe(c.GetGames()); }, "nothing", {10}},
    {"achievements_missing",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Describe(c.GetAchievements("g")); },
     "[]",
     {40}},
    {"friends_missing",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Describe(c.GetFriends()); },
     "[]",
     {46}},
    {"messages_missing",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Describe(c.GetMessages()); },
     "[]",
     {76}},
    {"messages_present",
     false,
     {R({{"messages", {{{"from", "b"}}}}})},
     [](auto& c) { return Describe(c.GetMessages()); },
     R"([{"from":"b"}])",
     {}},
    // Cloud save.
    {"save_absent_is_null",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Describe(c.LoadSave("g")); },
     "null",
     {30}},
    {"save_refused",
     false,
     {R({{"ok", false}, {"save", json::object()}})},
     [](auto& c) { return Describe(c.LoadSave("g")); },
     "nothing",
     {}},
    {"save_ok_absent",
     false,
     {R({{"save", 1}})},
     [](auto& c) { return Describe(c.LoadSave("g")); },
     "nothing",
     {}},
    {"save_value",
     false,
     {R({{"ok", true}, {"save", {{"a", 1}}}})},
     [](auto& c) { return Describe(c.LoadSave("g")); },
     R"({"a":1})",
     {}},
    {"save_scalar",
     false,
     {R({{"ok", true}, {"save", "text"}})},
     [](auto& c) { return Describe(c.LoadSave("g")); },
     R"("text")",
     {}},
    // Success flags.
    {"store_refused",
     false,
     {R({{"ok", false}})},
     [](auto& c) { return Describe(c.StoreSave("g", json{1})); },
     "false",
     {32}},
    {"store_no_reply",
     false,
     {Drop()},
     [](auto& c) { return Describe(c.StoreSave("g", json{1})); },
     "false",
     {32}},
    {"store_ok_not_bool",
     false,
     {R({{"ok", "yes"}})},
     [](auto& c) { return Describe(c.StoreSave("g", json{1})); },
     "false",
     {}},
    {"store_ok",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Describe(c.StoreSave("g", json{1})); },
     "true",
     {}},
    {"presence_refused",
     false,
     {R({{"ok", false}})},
     [](auto& c) { return Describe(c.SetPresence("g", "s", "")); },
     "false",
     {52}},
    {"presence_no_reply",
     true,
     {Err(), R({{"ok", true}}), Err()},
     [](auto& c) { return Describe(c.SetPresence("g", "s", "")); },
     "false",
     {52, 1, 52}},
    {"presence_ok",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Describe(c.SetPresence("g", "s", "j")); },
     "true",
     {}},
    // Whole replies come back as they are, refusals included.
    {"whole_refusal",
     false,
     {R({{"ok", false}, {"error", "x"}})},
     [](auto& c) { return Describe(c.AddFriend("b")); },
     R"({"error":"x","ok":false})",
     {48}},
    {"whole_error_reply_twice",
     true,
     {Err(), R({{"ok", true}}), Err()},
     [](auto& c) { return Describe(c.LookUpUser("b")); },
     "nothing",
     {68, 1, 68}},
    {"whole_no_ok_member",
     false,
     {R({{"email", "e"}})},
     [](auto& c) { return Describe(c.ResendUserVerification("b")); },
     R"({"email":"e"})",
     {72}},
    // Ticket texts.
    {"ticket_ok",
     false,
     {R({{"ok", true}, {"ticket", "T-1"}})},
     [](auto& c) { return Ticket(c); },
     "ticket=T-1 error=",
     {58}},
    {"ticket_ok_without_ticket",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Ticket(c); },
     "ticket= error=",
     {}},
    {"ticket_refused",
     false,
     {R({{"ok", false}})},
     [](auto& c) { return Ticket(c); },
     "ticket= error=the account server refused",
     {}},
    {"ticket_refused_reason",
     false,
     {R({{"ok", false}, {"error", "not owned"}})},
     [](auto& c) { return Ticket(c); },
     "ticket= error=not owned",
     {}},
    // The failed read closed the connection: nothing could be reached.
    {"ticket_not_signed_in_dropped",
     false,
     {Drop()},
     [](auto& c) { return Ticket(c); },
     "ticket= error=the account server could not be reached",
     {58}},
    // An error reply leaves the stream in step and the connection open.
    {"ticket_not_signed_in_error_reply",
     false,
     {Err()},
     [](auto& c) { return Ticket(c); },
     "ticket= error=your sign-in is no longer valid; sign in again",
     {58}},
    {"ticket_resume_refused",
     true,
     {Drop(), R({{"ok", false}})},
     [](auto& c) { return Ticket(c); },
     "ticket= error=the account server could not be reached",
     {58, 1}},
    {"ticket_resume_no_reply",
     true,
     {Drop(), Drop()},
     [](auto& c) { return Ticket(c); },
     "ticket= error=the account server could not be reached",
     {58, 1}},
    {"ticket_second_attempt_fails",
     true,
     {Err(), R({{"ok", true}}), Err()},
     [](auto& c) { return Ticket(c); },
     "ticket= error=your sign-in is no longer valid; sign in again",
     {58, 1, 58}},
    {"ticket_no_error_out",
     false,
     {R({{"ok", false}})},
     [](auto& c) { return c.GetGameTicket("g"); },
     "",
     {}},
};

// The prefix "Replies" and the row's name form the full test name, so a failing row can be run
// alone with a filter.
INSTANTIATE_TEST_SUITE_P(Replies, CatalogueShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A typed reply in one line: its kind, why it is not an answer, the text a
// person reads (with stand-in fallbacks) and the body.
std::string Typed(const cv::ServerReply& reply) {
  // Indexed by the numeric value of reply.kind, so the order here must follow the enumerators. A
  // new enumerator needs a text in the same place, or the lookup reads the wrong entry or runs
  // past the end.
  static const char* const kKinds[] = {"no-answer", "refused", "ok"};
  // Indexed by reply.failure under the same rule. "answered" comes first and goes with both the
  // refused and the ok kind.
  static const char* const kFailures[] = {"answered", "not-sent", "unreachable", "dropped", "unusable"};
  return std::string(kKinds[static_cast<int>(reply.kind)]) + " " +
         kFailures[static_cast<int>(reply.failure)] + (reply.connectionLost() ? " lost" : "") +
         " text=" + cv::ReplyStatusText(reply, "FALLBACK", "NO-ANSWER") + " body=" + reply.body.dump();
}

// Separates the ways a call can end without an answer. A dropped connection is "dropped lost", but
// when the resume after it is refused the result is "unreachable lost". An error reply or a
// payload that is not a JSON object is "unusable" and keeps the connection. When a request is
// repeated, the last attempt decides: in resumed_then_dropped the first error reply is forgotten
// and the drop is reported. The "payload" steps carry raw text in place of a JSON reply, which is
// how the malformed cases are made.
const ShapeCase kTypedReplies[] = {
    {"ok",
     false,
     {R({{"ok", true}, {"n", 1}})},
     [](auto& c) { return Typed(c.AddFriendReply("b")); },
     R"(ok answered text= body={"n":1,"ok":true})",
     {48}},
    {"refused_with_reason",
     false,
     {R({{"ok", false}, {"error", "no such user"}})},
     [](auto& c) { return Typed(c.AddFriendReply("b")); },
     R"(refused answered text=no such user body={"error":"no such user","ok":false})",
     {48}},
    {"refused_without_reason",
     false,
     {R({{"ok", false}})},
     [](auto& c) { return Typed(c.AnswerFriendReply("b", "remove")); },
     R"(refused answered text=FALLBACK body={"ok":false})",
     {50}},
    // A reason that is not text counts as absent.
    {"refused_reason_not_text",
     false,
     {R({{"ok", false}, {"error", 7}})},
     [](auto& c) { return Typed(c.SendMessageReply("b", "hi")); },
     R"(refused answered text=FALLBACK body={"error":7,"ok":false})",
     {74}},
    // A reply without "ok" is a refusal that still carries its body.
    {"no_ok_member",
     false,
     {R({{"email", "e"}})},
     [](auto& c) { return Typed(c.ResendUserVerificationReply("b")); },
     R"(refused answered text=FALLBACK body={"email":"e"})",
     {72}},
    {"dropped",
     false,
     {Drop()},
     [](auto& c) { return Typed(c.ListAccountsReply("")); },
     "no-answer dropped lost text=NO-ANSWER body=null",
     {80}},
    {"error_reply",
     false,
     {Err()},
     [](auto& c) { return Typed(c.LookUpUserReply("b")); },
     "no-answer unusable text=NO-ANSWER body=null",
     {68}},
    {"not_an_object",
     false,
     {{{"payload", "[1,2]"}}},
     [](auto& c) { return Typed(c.VerifyEmailReply("123")); },
     "no-answer unusable text=NO-ANSWER body=null",
     {56}},
    {"not_json",
     false,
     {{{"payload", "{oops"}}},
     [](auto& c) { return Typed(c.UpdateAccountReply("a@b")); },
     "no-answer unusable text=NO-ANSWER body=null",
     {28}},
    {"resume_refused",
     true,
     {Drop(), R({{"ok", false}})},
     [](auto& c) { return Typed(c.GetUserAchievementsReply("b", "g")); },
     "no-answer unreachable lost text=NO-ANSWER body=null",
     {78, 1}},
    {"resumed_then_dropped",
     true,
     {Err(), R({{"ok", true}}), Drop()},
     [](auto& c) { return Typed(c.GetBuildInfoReply("g", "windows")); },
     "no-answer dropped lost text=NO-ANSWER body=null",
     {12, 1, 12}},
    {"resumed_then_answered",
     true,
     {Drop(), R({{"ok", true}}), R({{"ok", true}, {"url", "u"}})},
     [](auto& c) { return Typed(c.GetBuildInfoReply("g", "windows")); },
     R"(ok answered text= body={"ok":true,"url":"u"})",
     {12, 1, 12}},
    // Nothing that could be framed: nothing is sent, whatever the connection.
    {"update_fields_not_an_object",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Typed(c.UpdateUserReply("b", json::array({1}))); },
     "no-answer not-sent text=NO-ANSWER body=null",
     {}},
    {"text_not_utf8",
     false,
     {R({{"ok", true}})},
     [](auto& c) { return Typed(c.SendMessageReply("b", "\xff")); },
     "no-answer not-sent text=NO-ANSWER body=null",
     {}},
};

// Runs the second table through the same test body. Its own prefix keeps the names apart from
// those of the first table.
INSTANTIATE_TEST_SUITE_P(TypedReplies, CatalogueShapes, ::testing::ValuesIn(kTypedReplies),
                         [](const auto& info) { return std::string(info.param.name); });

using ScriptedCatalogue = ScriptedClientTest;

TEST_F(ScriptedCatalogue, UpdateUserNameReplacesTheOneInTheFields) {
  Serve({R({{"ok", true}})}, false);
  // The extra field shows that only "username" is replaced and the other members are passed on.
  ASSERT_TRUE(client.UpdateUser("bob", json{{"username", "mallory"}, {"email_verified", true}}).has_value());
  // Index 0 is the update itself, because Serve() made no login. at() throws if the server
  // received nothing, so the test fails instead of reading past the end.
  EXPECT_EQ(server.ReceivedBodies().at(0), (json{{"email_verified", true}, {"username", "bob"}}));
}

TEST_F(ScriptedCatalogue, TicketForAGameNameThatCannotBeSentCannotReachTheServer) {
  // The script would hand out a ticket, so an empty result cannot come from the server's answer.
  Serve({R({{"ok", true}, {"ticket", "T-1"}})}, false);
  std::string error;
  // The two bytes are not valid UTF-8, so the name cannot be put into a JSON request. The caller
  // gets the same text as for a lost server although the connection is still open.
  EXPECT_EQ(client.GetGameTicket("\xff\xfe", &error), "");
  EXPECT_EQ(error, "the account server could not be reached");
  EXPECT_TRUE(client.IsConnected()) << "nothing was sent, so the connection stays as it was";
  // The log is the direct proof that no request left the client, which the returned text alone
  // could not give.
  EXPECT_TRUE(server.ReceivedOpcodes().empty());
}

TEST_F(ScriptedCatalogue, UpdateUserWithFieldsThatAreNotAnObjectSendsNothing) {
  Serve({R({{"ok", true}})}, false);
  // An array has no members to which the user name could be added, so the call gives up before
  // sending. The scripted "ok" would otherwise have produced a value.
  EXPECT_FALSE(client.UpdateUser("bob", json::array({1})).has_value());
  EXPECT_TRUE(server.ReceivedOpcodes().empty());
}

}  // namespace
