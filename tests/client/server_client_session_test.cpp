// Connection, sign-in and the single reconnect-and-resume retry, against the
// development server and, for replies it never gives, a scripted TLS server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "client/server_client.h"
#include "client_fixtures.h"

namespace {

using cvtest::DevServerClientTest;
using cvtest::ScriptedClientTest;
using nlohmann::json;

using DevSession = DevServerClientTest;
using ScriptedSession = ScriptedClientTest;

// The development server already holds this account. The sign-in must hand back the stored address
// and verified flag together with a session token, and leave the error text empty.
TEST_F(DevSession, LoginReturnsTheAccountsAddressAndFlag) {
  cv::LoginResult r = client.Login("alice", "alice-pass");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.session.empty());
  EXPECT_EQ(r.email, "alice@example.org");
  EXPECT_TRUE(r.emailVerified);
  EXPECT_TRUE(r.error.empty());
}

// A refusal is a complete reply, so its reason reaches the caller in the error text and the
// session stays empty.
TEST_F(DevSession, WrongPasswordCarriesTheServersReason) {
  cv::LoginResult r = client.Login("alice", "not-it");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_TRUE(r.session.empty());
  // Refused, not failed: the client did not reconnect.
  EXPECT_EQ(server.ReceivedRequests().back().value("opcode", 0), 20);
}

// The drop loses the reply to opcode 46. Because a session is held, the client reconnects, sends
// opcode 1 to resume it and repeats 46, and the caller sees just the second answer.
TEST_F(DevSession, DropWhileSignedInReconnectsResumesAndRepeats) {
  SignIn();
  ASSERT_TRUE(server.Control("drop_next"));
  std::optional<json> friends = client.GetFriends();
  ASSERT_TRUE(friends.has_value());
  EXPECT_TRUE(friends->is_array());
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{46, 1, 46}));
  auto requests = server.ReceivedRequests();
  // The mark points at the first request after the sign-in, so mark + 1 is the resume. This
  // server's record masks the token as "***", so the comparison shows that a session was sent but
  // not which one; the scripted tests compare the token itself.
  json resume = requests[mark + 1].value("body", json());
  EXPECT_EQ(resume, (json{{"session", "***"}, {"client", "launcher"}})) << resume.dump();
  EXPECT_TRUE(client.IsConnected());
}

// An error reply arrives whole, yet while signed in it is handled like a lost one: the same resume
// with opcode 1, then the request once more.
TEST_F(DevSession, ErrorReplyWhileSignedInReconnectsResumesAndRepeats) {
  SignIn();
  ASSERT_TRUE(server.Control("error_next"));
  std::optional<json> games = client.GetGames();
  ASSERT_TRUE(games.has_value());
  EXPECT_FALSE(games->empty());
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{10, 1, 10}));
}

// The reply breaks off after part of its frame. The part that did arrive must not be used; the
// request is repeated after a resume.
TEST_F(DevSession, StalledReplyWhileSignedInIsRepeated) {
  SignIn();
  ASSERT_TRUE(server.Control("stall_next"));
  EXPECT_TRUE(client.GetFriends().has_value());
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{46, 1, 46}));
}

// One row of the table below. The control text is both the switch sent to the server and the
// test's name, so it has to be unique and made of letters, digits and underscores.
struct NotSignedInFailure {
  const char* control;
  bool connectedAfter;  // a lost reply closes the stream; an error reply keeps it in step
};

// Names the row in test listings.
void PrintTo(const NotSignedInFailure& c, std::ostream* os) { *os << c.control; }

class DevSessionNotSignedIn : public DevServerClientTest,
                              public ::testing::WithParamInterface<NotSignedInFailure> {};

// Without a session there is nothing to resume, so a failed request goes back to the caller after
// a single attempt. Opcode 10 therefore appears once, with no opcode 1 after it.
TEST_P(DevSessionNotSignedIn, FailedRequestIsNotRetriedAndTheNextOneWorks) {
  const char* control = GetParam().control;
  // No SignIn call sets the mark in this test, so it is taken by hand; it must come before the
  // first request for the opcode lists below to start at 10.
  mark = server.ReceivedRequests().size();
  ASSERT_TRUE(server.Control(control));
  EXPECT_FALSE(client.GetGames().has_value()) << control;
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{10})) << control;
  EXPECT_EQ(client.IsConnected(), GetParam().connectedAfter) << control;
  // The next request goes out on a working connection (made again when the
  // failure closed it) and gets its own reply.
  cv::LoginResult r = client.Login("alice", "alice-pass");
  EXPECT_TRUE(r.ok) << control << ": " << r.error;
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{10, 20})) << control;
  EXPECT_TRUE(client.IsConnected()) << control;
}

INSTANTIATE_TEST_SUITE_P(Switches, DevSessionNotSignedIn,
                         ::testing::Values(NotSignedInFailure{"drop_next", false},
                                           NotSignedInFailure{"error_next", true}),
                         [](const auto& info) { return std::string(info.param.control); });

// A resume the server refuses ends the request: 46 is not repeated on a connection without a
// session, and the client closes that connection. The token is still kept, which is why the second
// call sends another opcode 1.
TEST_F(DevSession, RefusedResumeClosesTheConnectionAndTheNextRequestTriesAgain) {
  SignIn();
  ASSERT_TRUE(server.Admin({"revoke-sessions", "alice"}).has_value());
  // The drop is what makes the client present its token in a resume, and by then the server has
  // revoked it.
  ASSERT_TRUE(server.Control("drop_next"));
  EXPECT_FALSE(client.GetFriends().has_value());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{46, 1}));
  // The closed connection fails the exchange at once (nothing sent), then
  // the client reconnects and tries the resume again.
  EXPECT_FALSE(client.GetFriends().has_value());
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{46, 1, 1}));
  EXPECT_FALSE(client.IsConnected());
}

// Comparing the whole body shows that an empty address leaves the member out altogether, instead
// of sending it as an empty string.
TEST_F(DevSession, CreateAccountWithoutAddressSendsOnlyNameAndPassword) {
  cv::LoginResult r = client.CreateAccount("carol", "carol-pass", "");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.session.empty());
  json body = LastBody();
  EXPECT_EQ(body, (json{{"username", "carol"}, {"password", "***"}})) << body.dump();
}

// The body is checked before the friends request, since LastBody would otherwise return a later
// request. The resume at the end shows that creating an account stores its session just as a login
// does.
TEST_F(DevSession, CreateAccountWithAddressSendsItAndSignsIn) {
  cv::LoginResult r = client.CreateAccount("dave", "dave-pass", "dave@example.org");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.email, "dave@example.org");
  EXPECT_FALSE(r.emailVerified);
  EXPECT_EQ(LastBody(), (json{{"username", "dave"}, {"password", "***"}, {"email", "dave@example.org"}}));
  // Signed in: a dropped request is resumed with the new session.
  mark = server.ReceivedRequests().size();
  ASSERT_TRUE(server.Control("drop_next"));
  EXPECT_TRUE(client.GetFriends().has_value());
  EXPECT_EQ(OpcodesSinceMark(), (std::vector<int>{46, 1, 46}));
}

TEST_F(DevSession, TakenNameIsRefusedWithTheServersReason) {
  cv::LoginResult r = client.CreateAccount("alice", "x-pass-long", "");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

// Here the connection was made before the server died and nobody is signed in, so the login fails
// on the broken stream without a reconnect. That gives the general text; a failed reconnect, as in
// the next test, names the host and port.
TEST_F(DevSession, NoReplyAfterAWorkingConnectSaysConnectionError) {
  server.Kill();
  cv::LoginResult r = client.Login("alice", "alice-pass");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "connection error");
  EXPECT_EQ(client.LastError(), "connection error");
}

// Being signed in, GetGames tries to reconnect, and that failure sets the text naming the server.
// The login after it also fails to connect and reports the same text. It does not discard the
// earlier session, which the last request resumes after the restart.
TEST_F(DevSession, NoReplyAfterAFailedReconnectSaysWhichServer) {
  SignIn();
  server.Kill();
  const std::string expected = "could not reach localhost:" + std::to_string(server.port());
  EXPECT_FALSE(client.GetGames().has_value());
  cv::LoginResult r = client.Login("alice", "alice-pass");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, expected);
  // Once the server is back, the next request heals the session.
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  EXPECT_TRUE(client.GetFriends().has_value());
  EXPECT_TRUE(client.IsConnected());
}

// The byte E9 opens a three-byte sequence in UTF-8 but nothing follows it, and FF never occurs in
// UTF-8. Both calls fail while the request is still being built, so no opcode is recorded and the
// connection stays usable.
TEST_F(DevSession, InvalidUtf8IsRefusedBeforeAnythingIsSent) {
  SignIn();
  EXPECT_FALSE(client.SendMessage("bob", "caf\xE9").has_value());
  EXPECT_FALSE(client.StoreSave("demo", json{{"name", "\xFF"}}));
  EXPECT_TRUE(OpcodesSinceMark().empty());
  EXPECT_TRUE(client.IsConnected());
}

TEST(Session, UnreachableServerNamesHostAndPort) {
  cvtest::TempDir dir;
  cv::Listener probe;
  // Port 0 lets the system choose a free port. The number has to be read before the listener
  // closes, and closing it leaves a port that refuses connections.
  ASSERT_TRUE(cv::Listen(probe, "127.0.0.1", 0, 1));
  const uint16_t port = probe.LocalPort();
  probe.Close();  // nothing listens there now
  cv::ServerClient client;
  EXPECT_FALSE(client.Connect("127.0.0.1", port));
  const std::string expected = "could not reach 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(client.LastError(), expected);
  EXPECT_FALSE(client.IsConnected());
  cv::LoginResult r = client.Login("alice", "pw");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, expected);
  // Nobody signed in: the request tried the connection again, and failed the
  // same way.
  EXPECT_EQ(client.LastError(), expected);
}

// Before any Connect the client already has an error text, and a request fails cleanly although
// there is no address to reconnect to.
TEST(Session, NewClientReportsConnectionError) {
  cv::ServerClient client;
  EXPECT_EQ(client.LastError(), "connection error");
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.GetGames().has_value());
}

// The script's steps answer requests in order. With true as the second argument a sign-in giving
// "tok-1" comes first, so opcode 20 leads the list and the steps here answer 46, 1 and 46. Two
// connects are counted: the first one and the one made for the resume.
TEST_F(ScriptedSession, DropReconnectsOverANewHandshakeAndTheCallerSeesTheSecondReply) {
  Serve({Drop(), Reply({{"ok", true}}), Reply({{"ok", true}, {"friends", {{{"username", "second"}}}}})},
        true);
  std::optional<json> friends = client.GetFriends();
  ASSERT_TRUE(friends.has_value());
  // The extra pair of braces makes this an array holding one object; with one pair fewer it would
  // be the object alone.
  EXPECT_EQ(*friends, (json{{{"username", "second"}}}));
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 46, 1, 46}));
  EXPECT_EQ(server.ReceivedBodies()[2], (json{{"session", "tok-1"}, {"client", "launcher"}}));
  EXPECT_EQ(server.Count("connect"), 2);
}

// The second connect shows that the client opens a new connection after an error reply too,
// although the old stream was still in step.
TEST_F(ScriptedSession, ErrorReplyThenAnswerGivesTheSecondReply) {
  Serve({ErrorReply(), Reply({{"ok", true}}), Reply({{"ok", true}, {"games", {{{"slug", "b"}}}}})}, true);
  std::optional<json> games = client.GetGames();
  ASSERT_TRUE(games.has_value());
  EXPECT_EQ(*games, (json{{{"slug", "b"}}}));
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 10, 1, 10}));
  EXPECT_EQ(server.Count("connect"), 2);
}

// The repeated request gets an error as well, and the client stops there instead of starting
// another resume. The last reply was a whole frame, so the connection stays open.
TEST_F(ScriptedSession, ErrorReplyTwiceFailsAfterOneRetry) {
  Serve({ErrorReply(), Reply({{"ok", true}}), ErrorReply()}, true);
  EXPECT_FALSE(client.GetGames().has_value());
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 10, 1, 10}));
  EXPECT_TRUE(client.IsConnected());
}

// The first drop loses the request and the second loses the resume. A resume that itself went
// through the retry would send opcode 1 again; it must appear once, and 46 is not repeated.
TEST_F(ScriptedSession, ResumeIsNeverRetried) {
  Serve({Drop(), Drop()}, true);
  EXPECT_FALSE(client.GetFriends().has_value());
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 46, 1}));
  EXPECT_FALSE(client.IsConnected());
}

struct LaterSignIn {
  const char* name;
  json reply;              // to the second sign-in
  std::string resumeWith;  // the token the resume then sends
};

// Names the row in test listings.
void PrintTo(const LaterSignIn& c, std::ostream* os) { *os << c.name; }

class ScriptedLaterSignIn : public ScriptedClientTest, public ::testing::WithParamInterface<LaterSignIn> {};

// Body 3 is the resume: 0 and 1 are the two sign-ins and 2 is the dropped request. The result of
// the second login is ignored because one row refuses it.
TEST_P(ScriptedLaterSignIn, ResumeUsesTheTokenOfTheLastSuccessfulSignIn) {
  Serve({Reply(GetParam().reply), Drop(), Reply({{"ok", true}}),
         Reply({{"ok", true}, {"friends", json::array()}})},
        true);
  client.Login("bob", "pw");
  EXPECT_TRUE(client.GetFriends().has_value()) << GetParam().name;
  ASSERT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 20, 46, 1, 46})) << GetParam().name;
  EXPECT_EQ(server.ReceivedBodies()[3], (json{{"session", GetParam().resumeWith}, {"client", "launcher"}}))
      << GetParam().name;
}

// The refused row also carries "tok-2", so the client has to go by the ok member; storing any
// token it receives would make the resume send the wrong one.
INSTANTIATE_TEST_SUITE_P(
    SignIns, ScriptedLaterSignIn,
    ::testing::Values(LaterSignIn{"accepted_replaces", {{"ok", true}, {"session", "tok-2"}}, "tok-2"},
                      LaterSignIn{"refused_keeps", {{"ok", false}, {"session", "tok-2"}}, "tok-1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnusableReply {
  const char* name;
  json step;
};

// Names the row in test listings.
void PrintTo(const UnusableReply& c, std::ostream* os) { *os << c.name; }

class ScriptedUnusableReply : public ScriptedClientTest,
                              public ::testing::WithParamInterface<UnusableReply> {};

// The step answers the first games request. A reply the client cannot use leads to the same resume
// and repeat as a dropped one, and the result must come from the last step, the array holding 1.
TEST_P(ScriptedUnusableReply, CountsAsNoReplyAndIsRetried) {
  Serve({GetParam().step, Reply({{"ok", true}}), Reply({{"ok", true}, {"games", json::array({1})}})}, true);
  std::optional<json> games = client.GetGames();
  ASSERT_TRUE(games.has_value()) << GetParam().name;
  EXPECT_EQ(*games, json::array({1})) << GetParam().name;
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 10, 1, 10})) << GetParam().name;
}

// A payload must be exactly one JSON object: an array, plain text, nothing at all, or an object
// with more text after it does not count. In the last row the body is valid and holds 2, but
// opcode 3 marks an error, so that body must not reach the caller.
INSTANTIATE_TEST_SUITE_P(Replies, ScriptedUnusableReply,
                         ::testing::Values(UnusableReply{"array", {{"payload", "[1,2]"}}},
                                           UnusableReply{"not_json", {{"payload", "ok!"}}},
                                           UnusableReply{"empty", {{"payload", ""}}},
                                           UnusableReply{"trailing", {{"payload", "{} {}"}}},
                                           UnusableReply{
                                               "error_opcode",
                                               {{"reply", {{"ok", true}, {"games", {2}}}}, {"opcode", 3}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opcode 99 does not belong to request 10, yet the body is accepted without a retry; contrast
// opcode 3 in the table above. An empty result would compare unequal to the array, so no separate
// check is needed.
TEST_F(ScriptedSession, ReplyOpcodeAndVersionAreNotCompared) {
  Serve({{{"reply", {{"ok", true}, {"games", {7}}}}, {"opcode", 99}}}, true);
  EXPECT_EQ(client.GetGames(), json::array({7}));
}

struct DefaultText {
  const char* name;
  bool create;
  json reply;
  std::string error;
};

// Names the row in test listings.
void PrintTo(const DefaultText& c, std::ostream* os) { *os << c.name; }

class ScriptedSignInRefusal : public ScriptedClientTest, public ::testing::WithParamInterface<DefaultText> {};

// A refusal is final for both calls. The session must stay empty even when the reply carries one,
// as in the row where ok is the number 1.
TEST_P(ScriptedSignInRefusal, ErrorText) {
  Serve({Reply(GetParam().reply)}, false);
  cv::LoginResult r = GetParam().create ? client.CreateAccount("u", "p", "") : client.Login("u", "p");
  EXPECT_FALSE(r.ok) << GetParam().name;
  EXPECT_EQ(r.error, GetParam().error) << GetParam().name;
  EXPECT_TRUE(r.session.empty()) << GetParam().name;
}

// Only a boolean true in ok counts as success. A reason is passed on when it is a string; when it
// is missing or, as with 5, of another type, the call's own default text is used, which differs
// between login and account creation.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ScriptedSignInRefusal,
    ::testing::Values(
        DefaultText{"login_no_reason", false, {{"ok", false}}, "login failed"},
        DefaultText{"login_ok_absent", false, json::object(), "login failed"},
        DefaultText{"login_ok_not_bool", false, {{"ok", 1}, {"session", "s"}}, "login failed"},
        DefaultText{"login_reason", false, {{"ok", false}, {"error", "wrong password"}}, "wrong password"},
        DefaultText{"login_reason_wrong_type", false, {{"ok", false}, {"error", 5}}, "login failed"},
        DefaultText{"create_no_reason", true, {{"ok", false}}, "could not create that account"},
        DefaultText{"create_reason", true, {{"ok", false}, {"error", "name taken"}}, "name taken"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ok member alone decides success. The missing session and the mistyped address and flag fall
// back to empty or false instead of failing the sign-in or throwing.
TEST_F(ScriptedSession, SignInMembersDefaultWhenMissingOrMistyped) {
  Serve({Reply({{"ok", true}, {"email", 3}, {"email_verified", "yes"}})}, false);
  cv::LoginResult r = client.Login("u", "p");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.session, "");
  EXPECT_EQ(r.email, "");
  EXPECT_FALSE(r.emailVerified);
}

// The scripted server records bodies unmasked, so this can check that a space in the name and the
// two UTF-8 bytes C3 A4 in the password arrive unchanged.
TEST_F(ScriptedSession, CreateAccountWithoutAddressSendsExactlyTwoMembers) {
  Serve({Reply({{"ok", true}, {"session", "s2"}})}, false);
  ASSERT_TRUE(client.CreateAccount("new user", "p\xC3\xA4ss", "").ok);
  EXPECT_EQ(server.ReceivedBodies().at(0), (json{{"username", "new user"}, {"password", "p\xC3\xA4ss"}}));
}

TEST_F(ScriptedSession, TlsFailureAtConnectIsTheLastError) {
  Serve({}, false);
  // Trust another authority: the handshake fails verification.
  cvtest::TempDir other;
  cvtest::TestCertificates otherCerts;
  std::string error;
  ASSERT_TRUE(cvtest::MakeTestCertificates(other.path(), &otherCerts, &error)) << error;
  // The server already runs with the fixture's certificates; from here a new client trusts a
  // different authority, so the server's chain cannot be verified.
  cvtest::ScopedEnv env("SSL_CERT_FILE", otherCerts.caPem);
  cv::ServerClient fresh;
  EXPECT_FALSE(fresh.Connect("localhost", server.port()));
  // A search limited to position 0 can match only at the start, so this checks the prefix. The
  // next check wants at least one indented line of detail after it.
  EXPECT_EQ(fresh.LastError().rfind("TLS handshake failed: ", 0), 0u) << fresh.LastError();
  EXPECT_NE(fresh.LastError().find("\n  "), std::string::npos) << fresh.LastError();
  EXPECT_FALSE(fresh.IsConnected());
}

// A missing certificate file must fail the connect with a text naming the path, rather than let
// the client fall back to other authorities.
TEST_F(ScriptedSession, NoTrustedAuthoritiesAtConnectIsTheLastError) {
  Serve({}, false);
  const std::string absent = (work.path() / "absent.pem").string();
  cvtest::ScopedEnv env("SSL_CERT_FILE", absent);
  cv::ServerClient fresh;
  EXPECT_FALSE(fresh.Connect("localhost", server.port()));
  EXPECT_EQ(fresh.LastError(), "The SSL_CERT_FILE environment variable names " + absent +
                                   ", which does not exist; it must name a file of certificates.");
  EXPECT_FALSE(fresh.IsConnected());
}

// One client shared by two threads must finish a whole exchange, request and reply, before the
// next begins. Otherwise the two could read each other's replies from the single stream.
TEST_F(ScriptedSession, TwoThreadsAreServedOneAfterTheOther) {
  const std::string release = (work.path() / "release").string();
  // The server holds back this reply until the release file exists, which keeps the first request
  // unanswered for as long as the test needs.
  Serve({{{"hold", cvtest::PeerPath(release)}, {"reply", {{"ok", true}, {"games", {1}}}}},
         Reply({{"ok", true}, {"friends", {2}}})},
        true);
  auto first = std::async(std::launch::async, [&] { return client.GetGames(); });
  // Two opcodes mean the sign-in and the first request have arrived. The second thread may start
  // only now; if it went first, the script's steps would answer the wrong requests.
  ASSERT_TRUE(cvtest::WaitFor([&] { return server.ReceivedOpcodes().size() == 2; }));
  std::atomic<bool> secondStarted{false};
  auto second = std::async(std::launch::async, [&] {
    secondStarted = true;
    return client.GetFriends();
  });
  // The flag shows that the thread is running, not that it has reached the client, so the pause
  // that follows is needed before checking that nothing more was sent.
  ASSERT_TRUE(cvtest::WaitFor([&] { return secondStarted.load(); }));
  // A window in which a second request, were it not held back by the lock,
  // would reach the server while the first is still unanswered.
  cvtest::WaitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 10}));
  ASSERT_TRUE(cvtest::WriteFileText(release, "go"));
  EXPECT_EQ(first.get(), json::array({1}));
  EXPECT_EQ(second.get(), json::array({2}));
  std::vector<std::string> order;
  // Other events, such as connects, are left out. In this list "send 11" has to stand before "recv
  // 46", which shows the second request waited for the first one's reply and not merely for its
  // sending.
  for (const auto& e : server.Events()) {
    std::string ev = e.value("event", "");
    if (ev == "recv" || ev == "send") order.push_back(ev + " " + std::to_string(e.value("opcode", 0)));
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"recv 20", "send 21", "recv 10", "send 11", "recv 46", "send 47"}));
}

}  // namespace
