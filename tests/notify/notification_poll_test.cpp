// The notification poll against real account servers: the development
// server for news as it really arrives, the scripted TLS server for replies
// the development server never gives. Each test has its own data folder, so
// the seen list starts absent unless the test writes one.
#include "notify/notification_poll.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_fixtures.h"
#include "client/server_client.h"
#include "support/dev_server.h"
#include "support/social_seed.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Flattens an outcome to name and description pairs, so one EXPECT_EQ checks the texts, their
// number and their order together.
std::vector<std::pair<std::string, std::string>> Announced(const cv::AchievementPollOutcome& outcome) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const cv::AchievementNews& news : outcome.announcements) out.emplace_back(news.name, news.description);
  return out;
}

// Keeps the order of the outcome. A request whose name was unusable shows up here as an empty text
// rather than vanishing.
std::vector<std::string> Requesters(const cv::FriendRequestPollOutcome& outcome) {
  std::vector<std::string> out;
  for (const cv::FriendRequestNews& news : outcome.requests) out.push_back(news.userName);
  return out;
}

// from, body, and whether it is an invitation, one text per message.
std::vector<std::string> Described(const std::vector<cv::MessageNews>& messages) {
  std::vector<std::string> out;
  for (const cv::MessageNews& m : messages) {
    // The four fields are always joined, so an empty one leaves two bars side by side: "a|b||room"
    // has no game. The last part comes from the poll's own flag and is not worked out here from
    // game and invite, so a wrong flag shows in the comparison.
    out.push_back(m.from + "|" + m.body + "|" + m.game + "|" + m.invite +
                  (m.invitation ? "|invitation" : ""));
  }
  return out;
}

// Empties the poll's queue: each TakeInvitation removes the oldest waiting invitation, and an
// empty optional ends the loop. A second call gives nothing until another poll queues more.
std::vector<std::string> TakeAllInvitations(cv::NotificationPoll& poll) {
  std::vector<cv::MessageNews> taken;
  while (std::optional<cv::MessageNews> next = poll.TakeInvitation()) taken.push_back(*next);
  return Described(taken);
}

// Where LoadSeenAchievements looks, below the test's XDG_DATA_HOME.
class SeenListFolder {
 public:
  // Must match the path the launcher builds from XDG_DATA_HOME. If the two drift apart, WriteList
  // prepares a file nobody reads and the checks on the list's text look in the wrong place.
  fs::path ListFile() const { return data_.path() / "CorvessaVevururovazLauncher" / "seen_achievements.txt"; }
  // Call this before creating the NotificationPoll that should know the entries, because the poll
  // takes in the list when it is constructed.
  void WriteList(const std::string& text) const {
    // The data folder starts empty, so the launcher's own folder has to be made before the file
    // can be written.
    fs::create_directories(ListFile().parent_path());
    ASSERT_TRUE(cvtest::WriteFileText(ListFile(), text));
  }

 private:
  // Declared before env_, whose initializer uses its path. Members are destroyed in reverse, so
  // the variable's scope ends while the folder still exists.
  cvtest::TempDir data_;
  cvtest::ScopedEnv env_{"XDG_DATA_HOME", data_.str()};
};

// The development server seeded with DefaultSocialSeed(); `client_` is signed
// in as alice and `catalog_` is the catalogue the server hands out.
class NotificationPollTest : public ::testing::Test, protected SeenListFolder {
 protected:
  // The order matters: the seed file must exist before the server starts, the certificate variable
  // needs the started server's file, and the client needs both before it connects. The seen list's
  // folder is already in place, since base classes are constructed before the fixture's members
  // and SetUp.
  void SetUp() override {
    const fs::path seedFile = dir_.path() / "seed.json";
    ASSERT_TRUE(cvtest::WriteFileText(seedFile, cvtest::DefaultSocialSeed().dump()));
    cvtest::DevServerOptions options;
    options.seedFile = seedFile.string();
    std::string error;
    ASSERT_TRUE(server_.Start(dir_.path() / "data", options, &error)) << error;
    // The TLS client takes its trusted authorities from SSL_CERT_FILE, so this has to be set
    // before Connect or the server's test certificate would not be accepted.
    certEnv_ = std::make_unique<cvtest::ScopedEnv>("SSL_CERT_FILE", server_.caFile());
    client_ = std::make_shared<cv::ServerClient>();
    ASSERT_TRUE(client_->Connect("localhost", server_.port())) << client_->LastError();
    const cv::LoginResult login = client_->Login("alice", "alice-pass");
    ASSERT_TRUE(login.ok) << login.error;
    const std::optional<json> games = client_->GetGames();
    ASSERT_TRUE(games.has_value());
    catalog_ = *games;
    // Later tests count on exactly two games, for example when they make four requests fail to
    // cover two tries for each game.
    ASSERT_EQ(catalog_.size(), 2u);
  }

  // ASSERT_TRUE in a helper leaves only the helper. The test is marked as failed but runs on, so
  // later failures may merely follow from this one.
  void Admin(const std::vector<std::string>& args) {
    std::string error;
    ASSERT_TRUE(server_.Admin(args, &error).has_value()) << error;
  }
  void Control(const std::string& command) { ASSERT_TRUE(server_.Control(command)) << command; }

  // How many requests with `opcode` the server has received so far.
  size_t RequestCount(int opcode) const {
    // Counts from the server's start, so a test that wants the requests of one poll compares the
    // value before and after it.
    size_t n = 0;
    // The comparison binds tighter than the conditional, so each matching request adds 1. A record
    // without an opcode reads as -1 and matches none of the opcodes asked for here.
    for (const json& r : server_.ReceivedRequests()) n += r.value("opcode", -1) == opcode ? 1 : 0;
    return n;
  }

  // Declared first and so destroyed last: the server keeps its data below this folder and must be
  // gone before the folder is removed.
  cvtest::TempDir dir_;
  cvtest::DevServer server_;
  // Held by pointer because the value is known only after the server has started, while a
  // ScopedEnv takes its value when constructed.
  std::unique_ptr<cvtest::ScopedEnv> certEnv_;
  std::shared_ptr<cv::ServerClient> client_;  // closed before the server goes
  json catalog_;
};

TEST_F(NotificationPollTest, AFreshSeenListRecordsWhatWasUnlockedThenAnnouncesEachLaterUnlockOnce) {
  Admin({"unlock", "alice", "demo", "first"});
  cv::NotificationPoll poll(client_);
  EXPECT_FALSE(poll.SeenListPresent());

  // With no seen list, this poll sets the baseline: "first" was unlocked before it, so it goes
  // into the file without being announced. Otherwise a new installation would report a player's
  // whole history as news.
  const cv::AchievementPollOutcome first = poll.PollAchievements(catalog_);
  EXPECT_TRUE(first.catalogueHasGames);
  EXPECT_EQ(first.unanswered, 0u);
  EXPECT_TRUE(first.announcements.empty()) << "what was unlocked before is only recorded";
  EXPECT_TRUE(poll.SeenListPresent());
  // One line for each achievement, written as the game's slug, a colon and the achievement's code.
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "demo:first\n");

  // Unlocked in the opposite order to the one expected below, which shows that the time of
  // unlocking does not decide the order of the announcements.
  Admin({"unlock", "alice", "demo", "third"});
  Admin({"unlock", "alice", "demo", "second"});
  // Catalogue order, then list order; an empty name falls back to the code.
  EXPECT_EQ(Announced(poll.PollAchievements(catalog_)),
            (std::vector<std::pair<std::string, std::string>>{{"second", ""}, {"Third", "Do it thrice."}}));
  EXPECT_TRUE(poll.PollAchievements(catalog_).announcements.empty()) << "announced once";
  // New entries are added behind the old ones in the order they were announced, so "second" stands
  // before "third" although it was unlocked later.
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "demo:first\ndemo:second\ndemo:third\n");
}

TEST_F(NotificationPollTest, ALaterRunReadsTheSeenListAndAnnouncesOnlyWhatWasUnlockedMeanwhile) {
  Admin({"unlock", "alice", "demo", "first"});
  {
    // Each NotificationPoll object stands for one run of the launcher. This one ends with its
    // block, so the next can know about "first" only through the file.
    cv::NotificationPoll firstRun(client_);
    EXPECT_TRUE(firstRun.PollAchievements(catalog_).announcements.empty());
  }
  Admin({"unlock", "alice", "demo", "third"});

  cv::NotificationPoll secondRun(client_);
  EXPECT_TRUE(secondRun.SeenListPresent()) << "the list had an entry at start";
  EXPECT_EQ(Announced(secondRun.PollAchievements(catalog_)),
            (std::vector<std::pair<std::string, std::string>>{{"Third", "Do it thrice."}}));

  // Checks that announcing also saved the entry: if the second run had kept "third" only in
  // memory, this run would announce it again.
  cv::NotificationPoll thirdRun(client_);
  EXPECT_TRUE(thirdRun.PollAchievements(catalog_).announcements.empty());
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "demo:first\ndemo:third\n");
}

TEST_F(NotificationPollTest, ASeenListWithoutEntriesCountsAsAFreshOne) {
  // The file exists but holds nothing besides blanks and line ends. Presence depends on entries,
  // not on the file, so the poll below records "first" without announcing it.
  WriteList("\n \r\n\n");
  Admin({"unlock", "alice", "demo", "first"});
  cv::NotificationPoll poll(client_);
  EXPECT_FALSE(poll.SeenListPresent());
  EXPECT_TRUE(poll.PollAchievements(catalog_).announcements.empty());
  // The blank lines stay as they were and the entry is added after them, so the file is extended
  // rather than written anew.
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "\n \r\n\ndemo:first\n");
}

TEST_F(NotificationPollTest, AnEmptyCatalogueAsksNothing) {
  cv::NotificationPoll poll(client_);
  const size_t before = server_.ReceivedRequests().size();
  // An empty array, an object and null cover both a catalogue without games and a value that is
  // not a list at all.
  for (const json& catalog : {json::array(), json::object(), json()}) {
    const cv::AchievementPollOutcome outcome = poll.PollAchievements(catalog);
    EXPECT_FALSE(outcome.catalogueHasGames) << catalog.dump();
  }
  EXPECT_EQ(server_.ReceivedRequests().size(), before);
  // A poll that learned nothing must not set the baseline. If it did, the next poll with a real
  // catalogue would announce old unlocks as new.
  EXPECT_FALSE(poll.SeenListPresent());
}

TEST_F(NotificationPollTest, GamesWithoutASlugAreNotAskedFor) {
  cv::NotificationPoll poll(client_);
  const size_t before = RequestCount(40);
  // The slug is missing, empty and a number in the first three entries, so only the real game at
  // the end can be asked for. That gives exactly one more request with opcode 40, the one
  // PollAchievements sends for a game.
  const json catalog =
      json::array({json{{"name", "No slug"}}, json{{"slug", ""}}, json{{"slug", 5}}, catalog_[0]});
  const cv::AchievementPollOutcome outcome = poll.PollAchievements(catalog);
  EXPECT_TRUE(outcome.catalogueHasGames);
  EXPECT_EQ(RequestCount(40), before + 1);
}

TEST_F(NotificationPollTest, NoReplyForEveryGameRecordsNothingAndTheNextPollStillOnlyRecords) {
  Admin({"unlock", "alice", "demo", "first"});
  cv::NotificationPoll poll(client_);
  // Each game's request fails, and so does its one repetition after the resume.
  Control("error_next 4 op=40");
  // Two games with two failing tries each use up the four errors, so both games count as
  // unanswered while the catalogue still counts as having games.
  const cv::AchievementPollOutcome failed = poll.PollAchievements(catalog_);
  EXPECT_TRUE(failed.catalogueHasGames);
  EXPECT_EQ(failed.unanswered, 2u);
  EXPECT_FALSE(poll.SeenListPresent()) << "no list arrived";
  EXPECT_FALSE(fs::exists(ListFile()));

  // The failed poll left no baseline, so this one takes its place: "first" is recorded silently,
  // just as if it were the first poll of the run.
  EXPECT_TRUE(poll.PollAchievements(catalog_).announcements.empty());
  EXPECT_TRUE(poll.SeenListPresent());
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "demo:first\n");
}

TEST_F(NotificationPollTest, NoReplyForOneGameSkipsItUntilTheNextPoll) {
  // An existing entry makes the list present, so "third" counts as news and not as part of a
  // baseline.
  WriteList("demo:first\n");
  Admin({"unlock", "alice", "demo", "first"});
  Admin({"unlock", "alice", "demo", "third"});
  cv::NotificationPoll poll(client_);
  // Two errors cover the request for "demo" and its repetition, so the second game is answered
  // normally and unanswered ends at 1, not 2.
  Control("error_next 2 op=40");  // the first game asked: "demo"
  const cv::AchievementPollOutcome failed = poll.PollAchievements(catalog_);
  EXPECT_EQ(failed.unanswered, 1u);
  EXPECT_TRUE(failed.announcements.empty());

  // The failed poll did not mark "third" as seen, so the news is late but not lost.
  EXPECT_EQ(Announced(poll.PollAchievements(catalog_)),
            (std::vector<std::pair<std::string, std::string>>{{"Third", "Do it thrice."}}));
}

TEST_F(NotificationPollTest, AnUnwritableSeenListStillAnnouncesEachAchievementOncePerRun) {
  WriteList("demo:first\n");
  Admin({"unlock", "alice", "demo", "first"});
  Admin({"unlock", "alice", "demo", "second"});
  // Must be created before the file is taken away, since "first" is then known only from what the
  // poll read at this point.
  cv::NotificationPoll poll(client_);
  // A folder where the list's file should be: it can be neither read again
  // nor replaced.
  fs::remove(ListFile());
  fs::create_directories(ListFile());

  // "first" stays quiet because the poll remembers it, and "second" is announced even though it
  // cannot be saved.
  EXPECT_EQ(Announced(poll.PollAchievements(catalog_)),
            (std::vector<std::pair<std::string, std::string>>{{"second", ""}}));
  // The poll also remembers what it failed to save. Without that, an unwritable list would repeat
  // the same announcement at each poll.
  EXPECT_TRUE(poll.PollAchievements(catalog_).announcements.empty());
  EXPECT_TRUE(fs::is_directory(ListFile()));
}

TEST_F(NotificationPollTest, IncomingPendingRequestsAreNewsOncePerRun) {
  // The first name is the one who asks, so for alice this request is incoming and the next one,
  // with the names swapped, is outgoing.
  Admin({"friends", "bob", "alice", "--pending"});    // incoming
  Admin({"friends", "alice", "carol", "--pending"});  // outgoing
  Admin({"friends", "dave", "alice"});                // already friends
  cv::NotificationPoll poll(client_);

  const cv::FriendRequestPollOutcome first = poll.PollFriendRequests();
  EXPECT_TRUE(first.answered);
  EXPECT_EQ(Requesters(first), std::vector<std::string>{"bob"});
  EXPECT_TRUE(poll.PollFriendRequests().requests.empty()) << "announced once";

  Admin({"create-account", "erin", "erin-pass"});
  Admin({"friends", "erin", "alice", "--pending"});
  // bob's request is still pending and is in this reply too, but the poll has already announced
  // it, so erin alone is news.
  EXPECT_EQ(Requesters(poll.PollFriendRequests()), std::vector<std::string>{"erin"});

  // Announced requests are remembered within the object and not on disk, unlike achievements, so a
  // new object starts from nothing.
  cv::NotificationPoll nextRun(client_);
  EXPECT_EQ(Requesters(nextRun.PollFriendRequests()), (std::vector<std::string>{"bob", "erin"}))
      << "a request still pending after a restart is news again";
}

TEST_F(NotificationPollTest, NoReplyForTheFriendsListAnnouncesNothingAndLosesNothing) {
  Admin({"friends", "bob", "alice", "--pending"});
  cv::NotificationPoll poll(client_);
  // Both the friends list request and its one repetition must fail, as a single error would be
  // hidden by the second try.
  Control("error_next 2 op=46");
  const cv::FriendRequestPollOutcome failed = poll.PollFriendRequests();
  EXPECT_FALSE(failed.answered);
  EXPECT_TRUE(failed.requests.empty());
  // Names are remembered only when announced, so a failed poll leaves bob's request as news for
  // the next one.
  EXPECT_EQ(Requesters(poll.PollFriendRequests()), std::vector<std::string>{"bob"});
}

TEST_F(NotificationPollTest, EveryMessageIsNewsAndInvitationsWaitInReplyOrder) {
  Admin({"send-message", "bob", "alice", "hello"});
  // Names a game but carries no invite, so it must be reported as a message without joining the
  // queue of invitations.
  Admin({"send-message", "bob", "alice", "see you in demo", "--game", "demo"});
  Admin({"send-message", "carol", "alice", "join me", "--game", "demo", "--invite", "room-1"});
  Admin({"send-message", "dave", "alice", "me too", "--game", "empty", "--invite", "room-2"});
  cv::NotificationPoll poll(client_);

  // One poll has two results: the outcome lists the four messages, and the two with both a game
  // and an invite are also queued for TakeInvitation.
  const cv::MessagePollOutcome outcome = poll.PollMessages();
  EXPECT_TRUE(outcome.answered);
  EXPECT_EQ(Described(outcome.messages), (std::vector<std::string>{
                                             "bob|hello||",
                                             "bob|see you in demo|demo|",
                                             "carol|join me|demo|room-1|invitation",
                                             "dave|me too|empty|room-2|invitation",
                                         }));
  EXPECT_EQ(TakeAllInvitations(poll), (std::vector<std::string>{"carol|join me|demo|room-1|invitation",
                                                                "dave|me too|empty|room-2|invitation"}));

  // Answered with no messages is different from no answer: the first means nothing new, the second
  // that the poll failed.
  const cv::MessagePollOutcome again = poll.PollMessages();
  EXPECT_TRUE(again.answered);
  EXPECT_TRUE(again.messages.empty()) << "the server hands each message out once";
}

TEST_F(NotificationPollTest, APollBetweenTwoTakesQueuesBehindWhatWaits) {
  Admin({"send-message", "bob", "alice", "first", "--game", "demo", "--invite", "room-1"});
  Admin({"send-message", "bob", "alice", "second", "--game", "demo", "--invite", "room-2"});
  cv::NotificationPoll poll(client_);
  ASSERT_EQ(poll.PollMessages().messages.size(), 2u);

  // Takes one invitation out and leaves "second" waiting, so the queue is not empty when the next
  // poll adds to it.
  std::optional<cv::MessageNews> taken = poll.TakeInvitation();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->body, "first");
  // What a timer tick does while the question about the first one is open.
  Admin({"send-message", "carol", "alice", "third", "--game", "demo", "--invite", "room-3"});
  // This poll must append to the queue. Replacing it would lose "second", and adding at the front
  // would let "third" overtake it.
  ASSERT_EQ(poll.PollMessages().messages.size(), 1u);

  EXPECT_EQ(TakeAllInvitations(poll), (std::vector<std::string>{"bob|second|demo|room-2|invitation",
                                                                "carol|third|demo|room-3|invitation"}));
}

TEST_F(NotificationPollTest, NoReplyForTheMessagesSaysSo) {
  Admin({"send-message", "bob", "alice", "join me", "--game", "demo", "--invite", "room-1"});
  cv::NotificationPoll poll(client_);
  Control("error_next 2 op=76");
  const cv::MessagePollOutcome failed = poll.PollMessages();
  EXPECT_FALSE(failed.answered);
  EXPECT_TRUE(failed.messages.empty());
  // A failed poll queues nothing, so the caller has no invitation to ask about.
  EXPECT_FALSE(poll.TakeInvitation().has_value());

  // The failed requests did not use up the message on the server, so it arrives complete with the
  // next poll.
  EXPECT_EQ(Described(poll.PollMessages().messages),
            std::vector<std::string>{"bob|join me|demo|room-1|invitation"});
}

// Replies the development server never gives, each read with the defaults.
class ScriptedNotificationPollTest : public cvtest::ScriptedClientTest, protected SeenListFolder {
 protected:
  // Hides the base class's Serve so that client_ is set whenever a script starts. Call it before
  // creating a NotificationPoll, which would otherwise be given an empty pointer.
  void Serve(const std::vector<json>& steps) {
    ScriptedClientTest::Serve(steps, true);
    // The deleter does nothing because the client is a member of the base fixture. The default one
    // would delete an object that was not allocated by itself, and the fixture would then destroy
    // it a second time.
    client_ = std::shared_ptr<cv::ServerClient>(&client, [](cv::ServerClient*) {});
  }
  std::shared_ptr<cv::ServerClient> client_;  // the fixture's client, not owned
};

TEST_F(ScriptedNotificationPollTest, AchievementEntriesAreReadWithTheirDefaults) {
  WriteList("other:x\n");  // present: every new entry is announced
  Serve(
      {Reply({{"ok", true},
              {"achievements", json::array({
                                   1,
                                   "text",
                                   nullptr,
                                   json::array({"unlocked_at"}),
                                   {{"code", "locked"}},
                                   {{"code", "nul"}, {"unlocked_at", nullptr}},
                                   {{"code", "named"}, {"name", "N"}, {"description", 5}, {"unlocked_at", 1}},
                                   {{"code", 7}, {"name", ""}, {"unlocked_at", "t"}},
                                   {{"code", ""}, {"name", "same entry"}, {"unlocked_at", "t"}},
                                   {{"code", "named"}, {"name", "again"}, {"unlocked_at", "t"}},
                               })}})});
  cv::NotificationPoll poll(client_);
  const cv::AchievementPollOutcome outcome = poll.PollAchievements(json::array({json{{"slug", "g"}}}));
  // Entries that are not objects and the one without "unlocked_at" are dropped, while a null
  // "unlocked_at" still counts as unlocked: the key decides, not its value. The description 5
  // reads as empty. The code 7 reads as an empty code, so with its empty name that entry gets the
  // generic wording. The last two repeat the keys "g:named" and "g:" and are not announced again,
  // whatever their names say.
  EXPECT_EQ(Announced(outcome), (std::vector<std::pair<std::string, std::string>>{
                                    {"nul", ""}, {"N", ""}, {"an achievement", ""}}));
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "other:x\ng:nul\ng:named\ng:\n");
}

TEST_F(ScriptedNotificationPollTest, ARefusalOrAReplyWithoutTheListCountsAsAnEmptyList) {
  // The three replies go to g, h and i in turn: a refusal, a list of the wrong type and no list.
  // They are replies all the same, so unlike a failed request they do not count as unanswered.
  Serve({{{"when", 40}, {"reply", {{"ok", false}, {"error", "there is no game called g"}}}},
         {{"when", 40}, {"reply", {{"ok", true}, {"achievements", "not a list"}}}},
         {{"when", 40}, {"reply", {{"ok", true}}}}});
  cv::NotificationPoll poll(client_);
  const cv::AchievementPollOutcome outcome =
      poll.PollAchievements(json::array({json{{"slug", "g"}}, json{{"slug", "h"}}, json{{"slug", "i"}}}));
  EXPECT_EQ(outcome.unanswered, 0u);
  EXPECT_TRUE(outcome.announcements.empty());
  EXPECT_TRUE(poll.SeenListPresent()) << "a list arrived for each game";
  // Opcode 40 appears once for each game, so a refusal is accepted as the answer and not asked
  // again.
  EXPECT_EQ(server.ReceivedOpcodes(), (std::vector<int>{20, 40, 40, 40}));
}

TEST_F(ScriptedNotificationPollTest, FriendEntriesAreReadWithTheirDefaults) {
  Serve({Reply({{"ok", true},
                {"friends", json::array({
                                7,
                                {{"status", "pending"}, {"incoming", "true"}, {"username", "text-flag"}},
                                {{"status", "Pending"}, {"incoming", true}, {"username", "capital"}},
                                {{"status", "accepted"}, {"incoming", true}, {"username", "friend"}},
                                {{"status", "pending"}, {"username", "no-flag"}},
                                {{"status", "pending"}, {"incoming", true}, {"username", "yes"}},
                                {{"status", "pending"}, {"incoming", true}, {"username", 3}},
                                {{"status", "pending"}, {"incoming", true}, {"username", "yes"}},
                            })}}),
         Reply({{"ok", true}})});
  cv::NotificationPoll poll(client_);
  // Six entries give nothing new: the number, the flag given as text, the capitalised status, the
  // accepted friend, the missing flag and the second "yes", a duplicate within one reply. The
  // username 3 reads as an empty name but is still reported.
  EXPECT_EQ(Requesters(poll.PollFriendRequests()), (std::vector<std::string>{"yes", ""}));
  const cv::FriendRequestPollOutcome bare = poll.PollFriendRequests();
  EXPECT_TRUE(bare.answered) << "a reply without the list is an empty list";
  EXPECT_TRUE(bare.requests.empty());
}

TEST_F(ScriptedNotificationPollTest, MessageEntriesAreReadWithTheirDefaults) {
  Serve({Reply({{"ok", true},
                {"messages", json::array({
                                 "text",
                                 nullptr,
                                 {{"from", 7}, {"body", json::array({"x"})}},
                                 {{"from", "a"}, {"body", "b"}, {"game", "demo"}, {"invite", 5}},
                                 {{"from", "a"}, {"body", "b"}, {"game", ""}, {"invite", "room"}},
                                 {{"game", "demo"}, {"invite", "room"}},
                             })}}),
         Reply({{"ok", true}})});
  cv::NotificationPoll poll(client_);
  const cv::MessagePollOutcome outcome = poll.PollMessages();
  EXPECT_TRUE(outcome.answered);
  // The text and the null are skipped. A sender that is missing or not text becomes "?", and other
  // unusable fields become empty. The invite 5 is therefore no invite, and "room" without a game
  // is no invitation; only the last entry has both.
  EXPECT_EQ(Described(outcome.messages), (std::vector<std::string>{
                                             "?|||",
                                             "a|b|demo|",
                                             "a|b||room",
                                             "?||demo|room|invitation",
                                         }));
  EXPECT_EQ(TakeAllInvitations(poll), std::vector<std::string>{"?||demo|room|invitation"});

  const cv::MessagePollOutcome bare = poll.PollMessages();
  EXPECT_TRUE(bare.answered) << "a reply without the list is an empty list";
  EXPECT_TRUE(bare.messages.empty());
}

TEST(AnnouncedAchievementName, FallsBackToCodeThenGenericWording) {
  // A name or code counts only when it is a text with something in it, so the number 7 falls back
  // just as an empty name does. The rows are JSON texts so that a failure can print the entry as
  // written.
  struct Row {
    const char* entry;
    const char* name;
  } rows[] = {
      {R"({"code": "c", "name": "Nice"})", "Nice"},
      {R"({"code": "c"})", "c"},
      {R"({"code": "c", "name": ""})", "c"},
      {R"({"code": "c", "name": 7})", "c"},
      {R"({})", "an achievement"},
      {R"({"code": ""})", "an achievement"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(cv::AnnouncedAchievementName(json::parse(row.entry)), row.name) << row.entry;
  }
}

TEST(IsInvitationMessage, NeedsBothGameAndInvite) {
  // Both fields must be texts that are not empty; the game 3 counts as none. Sender and body play
  // no part in the decision.
  struct Row {
    const char* message;
    bool invitation;
  } rows[] = {
      {R"({"from": "bob", "body": "x", "game": "demo", "invite": "room"})", true},
      {R"({"from": "bob", "body": "x", "game": "demo"})", false},
      {R"({"from": "bob", "body": "x", "game": "demo", "invite": ""})", false},
      {R"({"from": "bob", "body": "x", "invite": "room"})", false},
      {R"({"game": 3, "invite": "room"})", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(cv::IsInvitationMessage(json::parse(row.message)), row.invitation) << row.message;
  }
}

}  // namespace
