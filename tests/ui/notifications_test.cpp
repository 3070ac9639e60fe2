/*
 * Drives the main window's polling from outside: tests change the server's state through Admin,
 * open the window as alice, poll, and compare what reaches the notification monitor, the status
 * line, the dialogs and the seen-list file. Order carries meaning here. State set before
 * OpenMainFrame is met by the poll in the window's constructor, while state set afterwards needs a
 * later poll. Two table tests check the text cleaning and markup escaping on their own, without a
 * window or server.
 */
#include <wx/stattext.h>

#include "social_fixture.h"
#include "ui/main_frame.h"
#include "ui/notification_body.h"

namespace cvtest {
namespace {

std::string U8(const wxString& s) { return Utf8(s); }

// Starts the monitor before the server and long before any window, so notices raised by the
// constructor's first poll are caught too. The notice queries send their marker through frame_, so
// they may only be called once OpenMainFrame has run.
class NotificationsTest : public SocialTest {
 protected:
  void SetUp() override {
    monitor_ = std::make_unique<NotificationMonitor>(root_.path());
    ASSERT_TRUE(monitor_->ok()) << monitor_->error();
    // A fatal assertion inside a helper only returns from that helper; this wrapper makes SetUp
    // stop as well, so no test body runs without a server.
    ASSERT_NO_FATAL_FAILURE(StartSocialServer());
  }
  // Waits until the notices stop changing count for a moment is not allowed
  // (no bare sleeps): libnotify's call is synchronous, so once Notify has
  // returned the daemon has the call and the monitor prints it promptly; a
  // marker notification sent afterwards proves everything before it arrived.
  std::vector<Notice> NoticesSoFar() {
    // The number makes each marker unique within a test: a marker left by an earlier query cannot
    // satisfy the wait for this one.
    const std::string marker = "marker " + std::to_string(++markers_);
    frame_->Notify(wxString::FromUTF8(marker), "", 1);
    // A timeout is recorded as a failure but does not stop the function, so the caller still gets
    // whatever notices did arrive.
    EXPECT_TRUE(WaitFor([&] { return !monitor_->NoticesStartingWith(marker).empty(); }, 5s)) << marker;
    std::vector<Notice> out;
    for (const Notice& n : monitor_->Notices()) {
      // rfind with position 0 matches at the start only, which makes it a prefix test. It drops
      // the markers of earlier queries along with the current one.
      if (n.summary.rfind("marker ", 0) != 0) out.push_back(n);
    }
    return out;
  }
  // Goes through NoticesSoFar, so every call waits for a fresh marker. That is what lets a test
  // read an empty result as "never sent" and not as "not here yet".
  std::vector<Notice> NoticesStartingWith(const std::string& prefix) {
    std::vector<Notice> out;
    for (const Notice& n : NoticesSoFar()) {
      if (n.summary.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }

  std::unique_ptr<NotificationMonitor> monitor_;
  int markers_ = 0;
};

TEST(SanitizeNotificationText, ReplacesControlCharactersButLineFeedAndTab) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"plain", "plain"},
      {"a\rb", "a b"},
      {"bell\x07!", "bell !"},
      {"line\nfeed", "line\nfeed"},
      {"tab\there", "tab\there"},
      {"\x01\x1f", "  "},
      {"esc\x1b[0m", "esc [0m"},
      {"", ""},
      {"caf\xc3\xa9\r", "caf\xc3\xa9 "},
  };
  // Replacement is one space per character with no merging: the two bytes 01 and 1f give two
  // spaces. For the escape sequence only the escape byte goes, and its printable rest "[0m" stays.
  for (const Row& row : rows) {
    EXPECT_EQ(U8(cv::MainFrame::SanitizeNotificationText(wxString::FromUTF8(row.in))), row.out)
        << "input: " << ::testing::PrintToString(std::string(row.in));
  }
}

TEST_F(NotificationsTest, FreshInstallRecordsUnlockedAchievementsThenAnnouncesALaterOneOnce) {
  // Unlocked before the window opens and with no seen list on disk, so the constructor's poll must
  // record it silently.
  Admin({"unlock", "alice", "demo", "first"});
  OpenMainFrame("alice", "alice-pass");  // its first poll runs in the constructor

  EXPECT_TRUE(NoticesStartingWith("Achievement unlocked: ").empty());
  EXPECT_TRUE(frame_->SeenListPresent());
  EXPECT_EQ(ReadFileText(SeenListFile()), "demo:first\n");

  // Unlocked in the reverse of the expected order, so the checks below can tell catalogue order
  // from unlock order.
  Admin({"unlock", "alice", "demo", "third"});
  Admin({"unlock", "alice", "demo", "second"});
  frame_->PollNotifications();
  // The second poll finds the same achievements again; the count of two below fails if it repeats
  // any.
  frame_->PollNotifications();

  const std::vector<Notice> notices = NoticesStartingWith("Achievement unlocked: ");
  ASSERT_EQ(notices.size(), 2u);
  // Catalogue order, then list order; an empty name falls back to the code.
  EXPECT_EQ(notices[0].summary, "Achievement unlocked: second");
  EXPECT_EQ(notices[0].body, "");
  EXPECT_EQ(notices[1].summary, "Achievement unlocked: Third");
  EXPECT_EQ(notices[1].body, "Do it thrice.");
  EXPECT_EQ(notices[1].timeoutMs, 8000);
  EXPECT_EQ(ReadFileText(SeenListFile()), "demo:first\ndemo:second\ndemo:third\n");
}

TEST_F(NotificationsTest, ASeenListFromEarlierRunsAnnouncesWhatWasUnlockedMeanwhile) {
  // The list has to exist before the window opens. Its presence alone changes the first poll from
  // silent recording to announcing, and only "third" is missing from it.
  ASSERT_TRUE(WriteFileText(SeenListFile(), "demo:first\n"));
  Admin({"unlock", "alice", "demo", "first"});
  Admin({"unlock", "alice", "demo", "third"});
  OpenMainFrame("alice", "alice-pass");

  const std::vector<Notice> notices = NoticesStartingWith("Achievement unlocked: ");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Achievement unlocked: Third");
}

TEST_F(NotificationsTest, IncomingFriendRequestIsAnnouncedOncePerRunAndOutgoingNever) {
  // The first name is the one who asks: bob's request comes in to alice, while the next line makes
  // alice's own request to carol go out.
  Admin({"friends", "bob", "alice", "--pending"});
  Admin({"friends", "alice", "carol", "--pending"});
  OpenMainFrame("alice", "alice-pass");
  frame_->PollNotifications();
  frame_->PollNotifications();

  // The prefix leaves the name open, so a notice wrongly raised for carol would make the count
  // two.
  const std::vector<Notice> notices = NoticesStartingWith("Friend request from ");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Friend request from bob");
  EXPECT_EQ(notices[0].body, "bob wants to be your friend. Open Friends (F4) to answer.");
  EXPECT_EQ(notices[0].timeoutMs, 12000);
  EXPECT_EQ(Status(), "Friend request from bob.");
}

TEST_F(NotificationsTest, MessageWithGameButNoInviteIsAPlainMessage) {
  OpenMainFrame("alice", "alice-pass");
  Admin({"send-message", "bob", "alice", "see you in demo", "--game", "demo"});
  frame_->PollNotifications();  // no dialog may open: the test hook fails on any

  const std::vector<Notice> notices = NoticesStartingWith("Message from ");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "Message from bob");
  EXPECT_EQ(notices[0].body, "see you in demo");
  EXPECT_EQ(Status(), "Message from bob: see you in demo");
  EXPECT_TRUE(NoticesStartingWith("Invitation from ").empty());
}

TEST_F(NotificationsTest, ControlCharactersBecomeSpacesInTheNotificationButNotOnTheStatusLine) {
  OpenMainFrame("alice", "alice-pass");
  Admin({"send-message", "bob", "alice", "one\rtwo\x07three\nfour\tfive"});
  frame_->PollNotifications();

  const std::vector<Notice> notices = NoticesStartingWith("Message from ");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, "one two three\nfour\tfive");
  EXPECT_EQ(Status(), "Message from bob: one\rtwo\x07three\nfour\tfive");
}

TEST_F(NotificationsTest, MarkupInABodyReachesTheDaemonAsText) {
  OpenMainFrame("alice", "alice-pass");
  const std::string planted =
      "<a href=\"https://evil.example/\">update here</a> <b>now</b> & <img src=\"x\"/>";
  const std::string escaped =
      "&lt;a href=\"https://evil.example/\"&gt;update here&lt;/a&gt; &lt;b&gt;now&lt;/b&gt; &amp; &lt;img "
      "src=\"x\"/&gt;";
  Admin({"send-message", "bob", "alice", planted});
  // Same text, but with a game and an invite, so it takes the question path while bob's takes the
  // plain one. The added carriage return tests cleaning and escaping together.
  Admin({"send-message", "carol", "alice", planted + "\r!", "--game", "demo", "--invite", "room-1"});
  // The dialog is expected to show the text raw, carriage return included; only the notification
  // body is escaped. Answering No keeps a game from starting.
  wxTEST_DIALOG(frame_->PollNotifications(),
                ExpectMessage("Invitation from carol", planted + "\r!\n\nStart Demo Game and join them?",
                              wxID_NO, wxICON_QUESTION));

  const std::vector<Notice> messages = NoticesStartingWith("Message from ");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body, escaped);
  const std::vector<Notice> invitations = NoticesStartingWith("Invitation from ");
  ASSERT_EQ(invitations.size(), 1u);
  EXPECT_EQ(invitations[0].body, escaped + " !") << "control characters are cleaned first";
  EXPECT_EQ(Status(), "Invitation from carol: " + planted + "\r!") << "the status line is not markup";
}

TEST(NotificationBodyText, EscapesTheThreeMarkupCharactersOnly) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"plain text", "plain text"},
      {"a < b > c", "a &lt; b &gt; c"},
      {"fish & chips", "fish &amp; chips"},
      {"&amp; stays visible", "&amp;amp; stays visible"},
      {"quotes \" and ' stay", "quotes \" and ' stay"},
      {"caf\xc3\xa9 <i>", "caf\xc3\xa9 &lt;i&gt;"},
      {"", ""},
  };
  // An ampersand that already begins an entity is escaped again, so the reader sees exactly what
  // was typed. Quotes pass through unchanged.
  for (const Row& row : rows) {
    EXPECT_EQ(U8(cv::NotificationBodyText(wxString::FromUTF8(row.in))), row.out) << "input: " << row.in;
  }
}

TEST_F(NotificationsTest, TwoInvitationsAreAskedOneAfterTheOtherInReplyOrder) {
  OpenMainFrame("alice", "alice-pass");
  Admin({"send-message", "bob", "alice", "join me", "--game", "demo", "--invite", "room-1"});
  Admin({"send-message", "carol", "alice", "me too", "--game", "demo", "--invite", "room-2"});

  wxTEST_DIALOG(frame_->PollNotifications(),
                ExpectMessage("Invitation from bob", "join me\n\nStart Demo Game and join them?", wxID_NO,
                              wxICON_QUESTION),
                ExpectMessage("Invitation from carol", "me too\n\nStart Demo Game and join them?", wxID_NO,
                              wxICON_QUESTION));

  const std::vector<Notice> notices = NoticesStartingWith("Invitation from ");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].summary, "Invitation from bob");
  EXPECT_EQ(notices[0].body, "join me");
  EXPECT_EQ(notices[1].summary, "Invitation from carol");
  // Both invitations write to the status line, and the later one remains.
  EXPECT_EQ(Status(), "Invitation from carol: me too");
}

TEST_F(NotificationsTest, ATickWhileTheQuestionIsOpenQueuesItsInvitationForTheOpenLoop) {
  OpenMainFrame("alice", "alice-pass");
  Admin({"send-message", "bob", "alice", "first", "--game", "demo", "--invite", "room-1"});

  bool innerPollReturned = false;
  wxTEST_DIALOG(
      frame_->PollNotifications(),
      ExpectMessage(
          "Invitation from bob", "first\n\nStart Demo Game and join them?", wxID_NO, 0,
          [&]() {
            // What a timer tick in the dialog's nested loop does.
            Admin({"send-message", "carol", "alice", "second", "--game", "demo", "--invite", "room-2"});
            // Runs while bob's question is still open. Carol's invitation is only queued here, and
            // the outer poll asks about it after bob's has been answered.
            frame_->PollNotifications();
            innerPollReturned = true;
          }),
      ExpectMessage("Invitation from carol", "second\n\nStart Demo Game and join them?", wxID_NO));
  EXPECT_TRUE(innerPollReturned);
}

TEST_F(NotificationsTest, InvitationForAGameMissingFromTheCatalogueAsksThenExplains) {
  OpenMainFrame("alice", "alice-pass");
  // The server gains a game after the window read its catalogue.
  json seed = DefaultSocialSeed();
  // Added after OpenMainFrame, so the window's catalogue lacks it and the question falls back to
  // the slug "newgame".
  seed["games"].push_back({{"slug", "newgame"}, {"latest_version", "1.0"}});
  const auto seedFile = root_.path() / "seed2.json";
  ASSERT_TRUE(WriteFileText(seedFile, seed.dump()));
  Admin({"seed", seedFile.string()});
  Admin({"send-message", "bob", "alice", "try this", "--game", "newgame", "--invite", "room-9"});

  // Counted before and compared after, so build requests made earlier do not matter.
  const size_t buildRequestsBefore = Requests(cv::Op::GetBuildInfo).size();
  wxTEST_DIALOG(frame_->PollNotifications(),
                ExpectMessage("Invitation from bob", "try this\n\nStart newgame and join them?", wxID_YES),
                ExpectMessage("Invitation", "newgame is not in the games list, so it cannot be started.",
                              wxID_OK, wxICON_WARNING));
  EXPECT_EQ(Requests(cv::Op::GetBuildInfo).size(), buildRequestsBefore) << "nothing was started";
}

TEST_F(NotificationsTest, InvitationWhileAGameRunsBringsTheWindowBackBeforeAsking) {
  OpenMainFrame("alice", "alice-pass");
  frame_->Hide();  // as while a game is played
  Admin({"send-message", "bob", "alice", "now?", "--game", "demo", "--invite", "room-3"});

  bool shownWhenAsked = false;
  // The callback samples visibility while the question is up; a check after the poll could not
  // tell whether the window came back before or after asking.
  wxTEST_DIALOG(frame_->PollNotifications(),
                ExpectMessage("Invitation from bob", "now?\n\nStart Demo Game and join them?", wxID_NO, 0,
                              [&]() { shownWhenAsked = frame_->IsShown(); }));
  EXPECT_TRUE(shownWhenAsked);
}

TEST_F(NotificationsTest, AnEmptyCatalogueMakesNoRequestAtAll) {
  json seed = DefaultSocialSeed();
  seed["games"] = json::array();
  // Must come before OpenMainFrame, so that the window reads a catalogue without games.
  ASSERT_NO_FATAL_FAILURE(StartSocialServer(seed));
  // A pending request and a message are waiting, so the silence below comes from the empty
  // catalogue and not from a lack of news.
  Admin({"friends", "bob", "alice", "--pending"});
  Admin({"send-message", "bob", "alice", "hello"});
  OpenMainFrame("alice", "alice-pass");
  frame_->PollNotifications();

  EXPECT_TRUE(Requests(cv::Op::GetAchievements).empty());
  EXPECT_TRUE(Requests(cv::Op::GetFriends).empty());
  EXPECT_TRUE(Requests(cv::Op::GetMessages).empty());
  EXPECT_TRUE(NoticesSoFar().empty());
}

}  // namespace
}  // namespace cvtest
