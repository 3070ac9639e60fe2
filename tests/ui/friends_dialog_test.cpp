/*
 * Drives the friends dialog against a social server and checks its rows, buttons, menu, status
 * line and the requests the server received. Friendships and presence are set up with Admin
 * commands, mostly before Open, because the dialog loads its list while it is constructed. The
 * tests then call the dialog's methods directly instead of clicking, and wxTEST_DIALOG answers the
 * prompts these open. Tests of the presence tick also need the dialog to be the active window,
 * since RefreshPresence does nothing otherwise.
 */
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/menu.h>

#include "social_fixture.h"
#include "ui/friends_dialog.h"

namespace cvtest {
namespace {

TEST(FriendsDoingText, FollowsPresenceAgeAndRequestState) {
  // Presence counts for 300 seconds: an age of 300 still shows the game, and 301 shows "Offline".
  // An age that is missing, negative or not a number is also treated as offline. A pending request
  // shows "-" however fresh its presence is, while an entry without a status does not get the
  // dash.
  struct Row {
    const char* entry;
    const char* doing;
  } rows[] = {
      {R"({"status": "accepted", "game": "g", "presence": "p", "seconds_since_update": 300, "joinable": "j"})",
       "g: p (can be spectated)"},
      {R"({"status": "accepted", "game": "g", "presence": "p", "seconds_since_update": 301, "joinable": "j"})",
       "Offline"},
      {R"({"status": "accepted", "game": "g", "presence": "p", "joinable": "j"})", "Offline"},
      {R"({"status": "accepted", "game": "g", "presence": "p", "seconds_since_update": -1})", "Offline"},
      {R"({"status": "accepted", "game": "g", "seconds_since_update": 0})", "g"},
      {R"({"status": "accepted", "game": "g", "presence": "", "joinable": "", "seconds_since_update": 12})",
       "g"},
      {R"({"status": "accepted", "game": "g", "joinable": "x", "seconds_since_update": 12})",
       "g (can be spectated)"},
      {R"({"status": "accepted", "game": "", "presence": "p", "seconds_since_update": 5})", "Offline"},
      {R"({"status": "pending", "game": "g", "presence": "p", "seconds_since_update": 5})", "-"},
      {R"({"game": "g", "seconds_since_update": "5"})", "Offline"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Utf8(cv::FriendsDialog::DoingText(nlohmann::json::parse(row.entry))), row.doing) << row.entry;
  }
}

class FriendsTest : public SocialTest {
 protected:
  // If the server fails to start, ASSERT_NO_FATAL_FAILURE leaves SetUp before SignIn tries to use
  // it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartSocialServer());
    client_ = SignIn("alice", "alice-pass");
  }
  // The dialog was given a reference to *client_, which belongs to the base class. This destructor
  // runs before the base members are destroyed, so waiting here for the deferred deletion keeps
  // that reference valid until the dialog is gone.
  ~FriendsTest() override {
    if (dialog_) dialog_->Destroy();
    PumpUntil([&] { return !dialog_; }, std::chrono::seconds(5));
  }

  // A null catalogue, the default, means the games are fetched from the server. An empty array is
  // not null and is passed on as it is, which is how a test gets a dialog without games.
  cv::FriendsDialog* Open(const json& catalog = json()) {
    const json games = catalog.is_null() ? client_->GetGames().value_or(json::array()) : catalog;
    dialog_ = new cv::FriendsDialog(nullptr, *client_, games);
    return dialog_.get();
  }
  // Shows the dialog and waits until the window manager has made it active.
  void ShowActive() {
    // Raise only asks the window manager, and activation arrives later as an event, so the helper
    // has to pump. A failed ASSERT returns from this helper alone; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    dialog_->Show();
    dialog_->Raise();
    ASSERT_TRUE(PumpUntil([&] { return dialog_->IsActive(); })) << "the friends dialog never became active";
  }
  // One presence tick while the dialog is the active window. Other tests'
  // windows on the shared display may take the focus at any moment, but the
  // dialog only learns of that by handling events, and none are handled
  // between the check and the tick.
  void TickWhileActive() {
    ASSERT_NO_FATAL_FAILURE(ShowActive());
    dialog_->RefreshPresence();
  }

  wxListCtrl* List() const { return dialog_->ReportList(); }
  std::string Cell(long row, int column) const { return Utf8(List()->GetItemText(row, column)); }
  // Starting at -1 searches from the first row. The result is -1 when no row is selected, so check
  // it before using it as a row number.
  long Selected() const { return List()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }
  std::string DialogStatus() const { return Utf8(dialog_->StatusLine()->GetLabelText()); }
  // The second argument is the new state and the third is the mask of bits to change. Events are
  // pumped before UpdateButtons so that the buttons are worked out from the settled selection.
  void Select(long row) {
    List()->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                         wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    PumpEvents();
    dialog_->UpdateButtons();
  }

  // The toolkit deletes the dialog, not the fixture. The weak reference turns null at that moment,
  // which is what the destructor waits for.
  wxWeakRef<cv::FriendsDialog> dialog_;
};

TEST_F(FriendsTest, LayoutColumnsButtonsAndEmptyList) {
  Open();
  EXPECT_EQ(Utf8(dialog_->GetTitle()), "Friends");
  EXPECT_EQ(Utf8(List()->GetName()), "Friends");
  ASSERT_EQ(List()->GetColumnCount(), 3);
  const char* headings[] = {"Friend", "Status", "Doing"};
  for (int c = 0; c < 3; ++c) {
    wxListItem item;
    // GetColumn fills in only the fields named by the mask, so without this the heading would not
    // be read.
    item.SetMask(wxLIST_MASK_TEXT);
    List()->GetColumn(c, item);
    EXPECT_EQ(Utf8(item.GetText()), headings[c]);
    EXPECT_EQ(List()->GetColumnWidth(c), 170);
  }
  EXPECT_EQ(Utf8(dialog_->AddFriendButton()->GetLabel()), "&Add friend...");
  EXPECT_EQ(Utf8(dialog_->AcceptButton()->GetLabel()), "A&ccept");
  EXPECT_EQ(Utf8(dialog_->RemoveButton()->GetLabel()), "&Remove");
  // With no row selected there is nothing to accept or remove, so both buttons must be disabled.
  EXPECT_FALSE(dialog_->AcceptButton()->IsEnabled());
  EXPECT_FALSE(dialog_->RemoveButton()->IsEnabled());
  EXPECT_EQ(DialogStatus(), "No friends yet. Use Add friend to send a request.");
  EXPECT_TRUE(dialog_->RefreshTimer().IsRunning());
  // The interval is in milliseconds, so presence is refreshed every ten seconds.
  EXPECT_EQ(dialog_->RefreshTimer().GetInterval(), 10000);
}

TEST_F(FriendsTest, IncomingRequestCanBeAcceptedOrDeclined) {
  // The first name is the sender: bob asks alice, so the request is incoming in alice's dialog.
  // With the names the other way round it would show as "Request sent".
  Admin({"friends", "bob", "alice", "--pending"});
  Open();
  ASSERT_EQ(List()->GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 0), "bob");
  EXPECT_EQ(Cell(0, 1), "Wants to be your friend");
  EXPECT_EQ(Cell(0, 2), "-");
  // The first row is selected without any action by the user, so the buttons and the menu apply to
  // bob at once.
  EXPECT_EQ(Selected(), 0);
  EXPECT_TRUE(dialog_->AcceptButton()->IsEnabled());
  EXPECT_TRUE(dialog_->RemoveButton()->IsEnabled());
  EXPECT_EQ(Utf8(dialog_->RemoveButton()->GetLabel()), "&Decline");
  EXPECT_EQ(DialogStatus(), "1.");

  std::unique_ptr<wxMenu> menu = dialog_->BuildFriendMenu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->GetMenuItemCount(), 2u);
  EXPECT_EQ(Utf8(menu->GetLabel(cv::kFriendMenuAccept)), "&Accept bob's request");
  EXPECT_EQ(Utf8(menu->GetLabel(cv::kFriendMenuDecline)), "&Decline it");

  // Takes only the action; the friend is the one in the selected row. After the server accepts,
  // the row changes from a request to a friend, and the dash gives way to "Offline" because bob
  // has no presence.
  dialog_->ApplyFriendAction("accept");
  ASSERT_EQ(List()->GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 1), "Friend");
  EXPECT_EQ(Cell(0, 2), "Offline");
  EXPECT_FALSE(dialog_->AcceptButton()->IsEnabled());
  EXPECT_EQ(Utf8(dialog_->RemoveButton()->GetLabel()), "&Remove");
  EXPECT_EQ(Requests(cv::Op::AnswerFriend).back(), json({{"action", "accept"}, {"friend", "bob"}}));
}

// Each action whose request and its repetition after the resume are both
// dropped says so on the status line, and the list stays as it was.
TEST_F(FriendsTest, ActionsWithoutAnAnswerSayTheServerCouldNotBeReached) {
  Admin({"friends", "alice", "bob"});
  Open();
  ASSERT_EQ(List()->GetItemCount(), 1);
  auto unanswered = [&](cv::Op op) {
    ASSERT_TRUE(server_.Control("drop_next 2 op=" + std::to_string(cv::Wire(op))));
    // Overwrites the text of the previous action. All four actions expect the same message, so
    // without this a later check could pass on a leftover.
    dialog_->SetStatus("before");
  };

  unanswered(cv::Op::AnswerFriend);
  dialog_->ApplyFriendAction("remove");
  EXPECT_EQ(DialogStatus(), "could not reach the server");

  unanswered(cv::Op::AddFriend);
  wxTEST_DIALOG(dialog_->AddFriend(), ExpectTextEntry("Add friend", "", "carol"));
  EXPECT_EQ(DialogStatus(), "could not reach the server");

  unanswered(cv::Op::SendMessage);
  wxTEST_DIALOG(dialog_->SendMessageTo("bob"), ExpectTextEntry("Send a message", "Message to bob:", "hi"));
  EXPECT_EQ(DialogStatus(), "could not reach the server");

  unanswered(cv::Op::GetUserAchievements);
  wxTEST_DIALOG(dialog_->ShowFriendAchievements("bob"),
                ExpectSingleChoice("Achievements", {"Demo Game", "Quiet Game"}, 0));
  EXPECT_EQ(DialogStatus(), "could not reach the server");

  // "remove" was among the unanswered actions, so bob's row must still be there: the dialog may
  // drop a row only after the server has answered.
  ASSERT_EQ(List()->GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 1), "Friend");
}

TEST_F(FriendsTest, OutgoingRequestIsCancelledWithTheRemoveAction) {
  Admin({"friends", "alice", "carol", "--pending"});
  Open();
  ASSERT_EQ(List()->GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 1), "Request sent");
  EXPECT_EQ(Cell(0, 2), "-");
  EXPECT_FALSE(dialog_->AcceptButton()->IsEnabled());
  EXPECT_EQ(Utf8(dialog_->RemoveButton()->GetLabel()), "&Cancel request");
  std::unique_ptr<wxMenu> menu = dialog_->BuildFriendMenu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->GetMenuItemCount(), 1u);
  EXPECT_EQ(Utf8(menu->GetLabel(cv::kFriendMenuRemove)), "&Cancel the request to carol");

  // Cancelling a sent request, declining and removing a friend share one button. Here the label
  // reads "Cancel request", but the action sent is still "remove".
  dialog_->RemoveSelected();
  EXPECT_EQ(Requests(cv::Op::AnswerFriend).back(), json({{"action", "remove"}, {"friend", "carol"}}));
  EXPECT_EQ(List()->GetItemCount(), 0);
  EXPECT_EQ(DialogStatus(), "No friends yet. Use Add friend to send a request.");
}

TEST_F(FriendsTest, PresenceFromTheServerAndTheCountOnTheStatusLine) {
  Admin({"friends", "alice", "bob"});
  Admin({"friends", "carol", "alice"});
  // An age of 100 is within the 300 seconds, and "room-1" makes bob joinable, so he can be
  // spectated. Carol's age of 400 is past the limit, so she is "Offline" although a presence is
  // stored.
  Admin({"set-presence", "bob", "demo", "In the cave", "room-1", "--age", "100"});
  Admin({"set-presence", "carol", "demo", "Long ago", "", "--age", "400"});
  Open();
  ASSERT_EQ(List()->GetItemCount(), 2);
  // Keyed by name, so the test does not depend on the order in which the server lists the two
  // friends.
  std::map<std::string, std::string> doing = {{Cell(0, 0), Cell(0, 2)}, {Cell(1, 0), Cell(1, 2)}};
  EXPECT_EQ(doing["bob"], "demo: In the cave (can be spectated)");
  EXPECT_EQ(doing["carol"], "Offline");
  EXPECT_EQ(DialogStatus(), "2.");
}

TEST_F(FriendsTest, TickWithOnlyPresenceChangesKeepsTheSelection) {
  Admin({"friends", "alice", "bob"});
  Admin({"friends", "alice", "carol"});
  Open();
  dialog_->RefreshTimer().Stop();  // the test makes the ticks itself
  ASSERT_NO_FATAL_FAILURE(ShowActive());
  ASSERT_EQ(List()->GetItemCount(), 2);
  Select(1);
  // Read from the row instead of assuming who is second, so the presence is given to the selected
  // friend whatever the order.
  const std::string name = Cell(1, 0);
  Admin({"set-presence", name, "demo", "Racing", "", "--age", "0"});
  const size_t before = Requests(cv::Op::GetFriends).size();

  ASSERT_NO_FATAL_FAILURE(TickWhileActive());
  // The tick needs one GetFriends to see the changes. A full reload would send another, and
  // rebuilding the rows could lose the selection, so exactly one more request is expected.
  EXPECT_EQ(Requests(cv::Op::GetFriends).size(), before + 1) << "no reload";
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(Cell(1, 0), name);
  EXPECT_EQ(Cell(1, 2), "demo: Racing");
  EXPECT_EQ(Cell(0, 2), "Offline");
}

TEST_F(FriendsTest, TickWithANewRequestRebuildsAndReselectsTheUser) {
  Admin({"friends", "alice", "bob"});
  Admin({"friends", "alice", "carol"});
  Open();
  dialog_->RefreshTimer().Stop();  // the test makes the ticks itself
  ASSERT_NO_FATAL_FAILURE(ShowActive());
  Select(1);
  const std::string name = Cell(1, 0);
  // A new entry changes the set of rows, so updating the "Doing" cells is not enough and the list
  // has to be rebuilt.
  Admin({"friends", "dave", "alice", "--pending"});

  ASSERT_NO_FATAL_FAILURE(TickWhileActive());
  ASSERT_EQ(List()->GetItemCount(), 3);
  // Cell must not be called with -1, so the test stops if nothing is selected. The next check
  // compares names, not row numbers, since dave's row may have moved the others.
  ASSERT_GE(Selected(), 0);
  EXPECT_EQ(Cell(Selected(), 0), name);
  EXPECT_EQ(DialogStatus(), "3.");
}

TEST_F(FriendsTest, NoRefreshWhileAnotherWindowIsActive) {
  Admin({"friends", "alice", "bob"});
  Open();
  ASSERT_NO_FATAL_FAILURE(ShowActive());
  wxWeakRef<wxFrame> other = new wxFrame(nullptr, wxID_ANY, "Another window");
  other->Show();
  other->Raise();
  // The dialog learns that it is no longer active only by handling events. Without this wait the
  // tick below could still run as if it were active.
  ASSERT_TRUE(PumpUntil([&] { return !dialog_->IsActive(); })) << "the other window never took the focus";
  Admin({"set-presence", "bob", "demo", "Racing", "", "--age", "0"});
  const size_t before = Requests(cv::Op::GetFriends).size();

  dialog_->RefreshPresence();
  // An inactive dialog must not even ask the server. Bob's new presence therefore stays unseen,
  // and his cell keeps the old "Offline".
  EXPECT_EQ(Requests(cv::Op::GetFriends).size(), before);
  EXPECT_EQ(Cell(0, 2), "Offline");
  other->Destroy();
}

TEST_F(FriendsTest, FriendMenuOffersOneInviteItemPerCatalogueGame) {
  Admin({"friends", "alice", "bob"});
  Open();
  std::unique_ptr<wxMenu> menu = dialog_->BuildFriendMenu();
  ASSERT_TRUE(menu);
  std::vector<std::pair<int, std::string>> items;
  for (wxMenuItem* item : menu->GetMenuItems()) {
    // A separator is recorded as -1, so that its place among the items is compared too.
    items.emplace_back(item->IsSeparator() ? -1 : item->GetId(), Utf8(item->GetItemLabel()));
  }
  // Invite items are numbered upwards from 6305 in catalogue order. They come last among the
  // numbers so that the range can grow with the catalogue, although "Remove", 6304, stands below
  // them in the menu.
  const std::vector<std::pair<int, std::string>> expected = {
      {6300, "Send a &message to bob..."},
      {6301, "View bob's &achievements..."},
      {6305, "&Invite bob to Demo Game"},
      {6306, "&Invite bob to Quiet Game"},
      {-1, ""},
      {6304, "&Remove bob from your friends"},
  };
  EXPECT_EQ(items, expected);
}

TEST_F(FriendsTest, EmptyCatalogueLeavesNoInviteItems) {
  Admin({"friends", "alice", "bob"});
  Open(json::array());
  std::unique_ptr<wxMenu> menu = dialog_->BuildFriendMenu();
  ASSERT_TRUE(menu);
  std::vector<std::string> labels;
  for (wxMenuItem* item : menu->GetMenuItems())
    labels.push_back(item->IsSeparator() ? "-" : Utf8(item->GetItemLabel()));
  // The separator stays even without invite items, since it divides "Remove" from the message and
  // achievements items.
  EXPECT_EQ(labels, (std::vector<std::string>{"Send a &message to bob...", "View bob's &achievements...", "-",
                                              "&Remove bob from your friends"}));
}

TEST_F(FriendsTest, AddFriendSendsTheTrimmedNameAndShowsTheRequest) {
  Open();
  wxTEST_DIALOG(dialog_->AddFriend(),
                ExpectTextEntry("Add friend", "Account name to send a friend request to:", "  carol  "));
  EXPECT_EQ(Requests(cv::Op::AddFriend).back(), json({{"friend", "carol"}}));
  ASSERT_EQ(List()->GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 0), "carol");
  EXPECT_EQ(Cell(0, 1), "Request sent");
  EXPECT_EQ(DialogStatus(), "Request sent to carol.");

  // The count is taken after the first request, so the two prompts below must leave it as it is:
  // one holds only spaces, which trimming removes, and the other is cancelled.
  const size_t sent = Requests(cv::Op::AddFriend).size();
  wxTEST_DIALOG(dialog_->AddFriend(), ExpectTextEntry("Add friend", "", "   "));
  wxTEST_DIALOG(dialog_->AddFriend(), ExpectTextEntry("Add friend", "", "bob", wxID_CANCEL));
  EXPECT_EQ(Requests(cv::Op::AddFriend).size(), sent) << "blank or cancelled sends nothing";

  wxTEST_DIALOG(dialog_->AddFriend(), ExpectTextEntry("Add friend", "", "nobody-here"));
  // The expected wording is the server's own: the same request is sent again through the client
  // and its "error" is compared with the status line, so the test does not fix the text.
  EXPECT_EQ(DialogStatus(),
            Utf8(wxString::FromUTF8(client_->AddFriend("nobody-here")->value("error", std::string("?")))));
}

TEST_F(FriendsTest, MessageToAFriendReachesThem) {
  Admin({"friends", "alice", "bob"});
  Open();
  wxTEST_DIALOG(dialog_->RunFriendMenuCommand(cv::kFriendMenuSendMessage),
                ExpectTextEntry("Send a message", "Message to bob:", " see you at eight "));
  EXPECT_EQ(DialogStatus(), "Sent to bob. They will see it when their launcher is next open.");
  // A second client signed in as bob reads the message back from the server, which shows that it
  // arrived and that the spaces around it were trimmed.
  auto bob = SignIn("bob", "bob-pass");
  std::optional<json> messages = bob->GetMessages();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].value("body", ""), "see you at eight");
  EXPECT_EQ((*messages)[0].value("from", ""), "alice");
}

TEST_F(FriendsTest, InviteItemEndsTheDialogWithTheInviteChoice) {
  Admin({"friends", "alice", "bob"});
  Open();
  EXPECT_FALSE(dialog_->InviteChoice());
  // The offset from the first invite id is the index in the catalogue: 0 is Demo Game and 1 is
  // Quiet Game, whose slug is "empty". The choice holds the slug first and the friend second.
  dialog_->RunFriendMenuCommand(cv::kFriendMenuInviteFirst + 1);
  ASSERT_TRUE(dialog_->InviteChoice());
  EXPECT_EQ(dialog_->InviteChoice()->first, "empty");
  EXPECT_EQ(dialog_->InviteChoice()->second, "bob");
  EXPECT_EQ(dialog_->GetReturnCode(), wxID_OK);
}

// The main window's Friends command: an Invite choice starts the game through
// LaunchGame.
class InviteFromMainWindowTest : public SocialTest {};

// Stands in for the user inside ShowFriends. The menu command sets the return code as it ends the
// dialog, and that code is passed back as the modal result, so the main window goes on as after a
// real choice.
class ChooseInvite : public wxExpectModalBase<cv::FriendsDialog, ChooseInvite> {
 protected:
  int OnInvoked(cv::FriendsDialog* dialog) const override {
    dialog->RunFriendMenuCommand(cv::kFriendMenuInviteFirst);
    return dialog->GetReturnCode();
  }
};

TEST_F(InviteFromMainWindowTest, InviteChoiceStartsTheGame) {
  ASSERT_NO_FATAL_FAILURE(StartSocialServer());
  Admin({"friends", "alice", "bob"});
  OpenMainFrame("alice", "alice-pass");
  // The game is not installed, so LaunchGame answers for "Demo Game" at once.
  wxTEST_DIALOG(
      frame_->ShowFriends(), ChooseInvite(),
      ExpectMessage("Play", "Demo Game is not installed. Install it from the games list first.", wxID_OK));
}

class FriendAchievementsTest : public FriendsTest {};

TEST_F(FriendAchievementsTest, ShowsTheFriendsAchievementsOfTheChosenGame) {
  Admin({"friends", "alice", "bob"});
  Admin({"unlock", "bob", "demo", "first"});
  Open();
  // The expectations are met in the order the dialogs open: first the choice of game, then the
  // result. Index 0 picks Demo Game, which is sent as the slug "demo".
  wxTEST_DIALOG(dialog_->RunFriendMenuCommand(cv::kFriendMenuAchievements),
                ExpectSingleChoice("Achievements", {"Demo Game", "Quiet Game"}, 0),
                ExpectMessage("Achievements",
                              "bob: 1 of 3.\n\n"
                              "Unlocked: First steps - Start the game.\n"
                              "Locked: second - \n"
                              "Locked: Third - Do it thrice.\n",
                              wxID_OK, wxICON_INFORMATION));
  EXPECT_EQ(Requests(cv::Op::GetUserAchievements).back(), json({{"game", "demo"}, {"username", "bob"}}));
}

TEST_F(FriendAchievementsTest, AGameWithoutAchievementsSaysSo) {
  Admin({"friends", "alice", "bob"});
  Open();
  wxTEST_DIALOG(dialog_->ShowFriendAchievements("bob"),
                ExpectSingleChoice("Achievements", {"Demo Game", "Quiet Game"}, 1),
                ExpectMessage("Achievements", "bob: 0 of 0.\n\nThat game has no achievements yet.", wxID_OK));
}

TEST_F(FriendAchievementsTest, CancellingTheGameChoiceSendsNothing) {
  Admin({"friends", "alice", "bob"});
  Open();
  wxTEST_DIALOG(dialog_->ShowFriendAchievements("bob"),
                ExpectSingleChoice("Achievements", {"Demo Game", "Quiet Game"}, 0, wxID_CANCEL));
  // The game is chosen before anything is requested, so cancelling must leave no
  // GetUserAchievements at all.
  EXPECT_TRUE(Requests(cv::Op::GetUserAchievements).empty());
}

TEST_F(FriendAchievementsTest, NoGamesAndRefusalsGoToTheStatusLine) {
  Admin({"friends", "alice", "bob"});
  // An entry without a slug cannot be requested, so this catalogue counts as having no games. No
  // choice dialog opens, which is why the call below needs no wxTEST_DIALOG.
  Open(json::array({{{"name", "No slug"}}}));
  dialog_->ShowFriendAchievements("bob");
  EXPECT_EQ(DialogStatus(), "No games are listed, so there is nothing to show achievements for.");
  // Open points dialog_ at a new dialog, and the fixture destroys only the one it points to at the
  // end, so the first must be destroyed here.
  dialog_->Destroy();

  Open();
  // Dave is not a friend of alice, so the server refuses. Its reason is shown as it came, unlike
  // the fixed texts used when no answer arrives.
  wxTEST_DIALOG(dialog_->ShowFriendAchievements("dave"),
                ExpectSingleChoice("Achievements", {"Demo Game", "Quiet Game"}, 0));
  EXPECT_EQ(DialogStatus(), "you can only see your friends' achievements");
}

}  // namespace
}  // namespace cvtest
