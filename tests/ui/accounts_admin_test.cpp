/*
 * Tests the administrators' side of the user interface against a running development server: the
 * accounts list and the Users menu's commands. A test signs in, scripts the answers to the modal
 * dialogs with wxTEST_DIALOG, then checks the status text, the requests the server received and
 * sometimes the stored record. Changes made through Admin come before the dialog is opened,
 * because its constructor already loads the list. Expected dialogs must be listed in the order in
 * which they appear.
 */
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/menu.h>

#include "social_fixture.h"
#include "ui/accounts_dialog.h"

namespace cvtest {
namespace {

class AdminTest : public SocialTest {
 protected:
  // A fatal failure inside a helper only leaves that helper; this macro passes it on, so the test
  // body doesn't run without a server.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartSocialServer()); }

  // Reads back the text of the list's five columns, in order: name, email, whether it is verified,
  // whether banned (with the reason) and role.
  std::vector<std::vector<std::string>> Rows(cv::AccountsDialog& dialog) const {
    std::vector<std::vector<std::string>> rows;
    wxListCtrl* list = dialog.ReportList();
    for (long r = 0; r < list->GetItemCount(); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < 5; ++c) row.push_back(Utf8(list->GetItemText(r, c)));
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::string> RowOf(cv::AccountsDialog& dialog, const std::string& user) const {
    for (const auto& row : Rows(dialog)) {
      if (row[0] == user) return row;
    }
    // An empty row for an unknown name makes the caller's comparison fail with a readable message.
    return {};
  }
  static std::string StatusOf(cv::ListDialog& dialog) { return Utf8(dialog.StatusLine()->GetLabelText()); }
  // Asks the server through its admin command rather than the client under test, so the answer
  // shows what was really stored. Parsing without exceptions gives a discarded value for bad JSON.
  json ShowUser(const std::string& user) {
    std::string error;
    std::optional<std::string> out = server_.Admin({"show-user", user}, &error);
    EXPECT_TRUE(out) << error;
    return out ? json::parse(*out, nullptr, false) : json();
  }
};

TEST_F(AdminTest, OnlyAdministratorsGetTheUsersMenu) {
  OpenMainFrame("alice", "alice-pass");
  EXPECT_EQ(frame_->GetMenuBar()->GetMenuCount(), 2u);
  EXPECT_EQ(frame_->GetMenuBar()->FindMenu("&Users"), wxNOT_FOUND);
  CloseFrame();
  OpenMainFrame("root", "root-pass");
  // An ASSERT, because the label at index 2 is read next and exists only if there are three menus.
  ASSERT_EQ(frame_->GetMenuBar()->GetMenuCount(), 3u);
  EXPECT_EQ(Utf8(frame_->GetMenuBar()->GetMenuLabel(2)), "&Users");
}

TEST_F(AdminTest, AccountsListShowsEveryRecordNewestFirst) {
  Admin({"update-user", "bob", R"({"banned": true, "ban_reason": ""})"});
  // carol gets both roles to show which one the list names: administrator wins over developer.
  Admin({"update-user", "carol",
         R"({"banned": true, "ban_reason": "cheating", "is_admin": true, "is_dev": true})"});
  Admin({"update-user", "dave", R"({"is_dev": true})"});
  client_ = SignIn("root", "root-pass");
  cv::AccountsDialog dialog(nullptr, *client_);
  EXPECT_EQ(Utf8(dialog.GetTitle()), "Accounts");
  EXPECT_EQ(Utf8(dialog.ReportList()->GetName()), "Accounts");
  EXPECT_EQ(Utf8(dialog.FilterButton()->GetLabel()), "&Filter by name...");
  EXPECT_EQ(Utf8(dialog.RefreshButton()->GetLabel()), "&Refresh");
  EXPECT_EQ(StatusOf(dialog), "5 accounts, newest first.");
  const auto rows = Rows(dialog);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front()[0], "root") << "the server's order (newest first) is kept";
  // An empty ban reason is spelled out here, while the user details box shows the same record as
  // "yes ()".
  EXPECT_EQ(RowOf(dialog, "bob"), (std::vector<std::string>{"bob", "bob@example.org", "yes",
                                                            "yes (no reason recorded)", "player"}));
  EXPECT_EQ(RowOf(dialog, "carol"), (std::vector<std::string>{"carol", "carol@example.org", "yes",
                                                              "yes (cheating)", "administrator"}));
  EXPECT_EQ(RowOf(dialog, "dave"),
            (std::vector<std::string>{"dave", "none on file", "no", "no", "developer"}));
  // The unfiltered list is still requested with a "contains" field, holding an empty string.
  EXPECT_EQ(Requests(cv::Op::ListAccounts).back(), json({{"contains", ""}}));
}

TEST_F(AdminTest, FilterNarrowsMatchesNothingAndClears) {
  client_ = SignIn("root", "root-pass");
  cv::AccountsDialog dialog(nullptr, *client_);

  // The blanks around the entry are trimmed before it is sent, and a single match gets the
  // singular "1 account".
  wxTEST_DIALOG(dialog.AskFilter(), ExpectPrefilledEntry("Filter", "", "  ali "));
  EXPECT_EQ(Requests(cv::Op::ListAccounts).back(), json({{"contains", "ali"}}));
  EXPECT_EQ(StatusOf(dialog), "1 account matching ali, newest first.");
  EXPECT_EQ(Rows(dialog).size(), 1u);

  // The box opens with the filter in force, already trimmed, so the user can edit it rather than
  // type it again.
  wxTEST_DIALOG(dialog.AskFilter(), ExpectPrefilledEntry("Filter", "ali", "zzz"));
  EXPECT_EQ(StatusOf(dialog), "No account matches that.");
  EXPECT_TRUE(Rows(dialog).empty());

  // Counting requests before and after shows that Cancel sends nothing; looking at the last
  // request alone could not tell a repeat from silence.
  const size_t sent = Requests(cv::Op::ListAccounts).size();
  wxTEST_DIALOG(dialog.AskFilter(), ExpectPrefilledEntry("Filter", "zzz", "root", wxID_CANCEL));
  EXPECT_EQ(Requests(cv::Op::ListAccounts).size(), sent) << "Cancel changes nothing";
  EXPECT_EQ(Utf8(dialog.Filter()), "zzz");

  // Confirming an empty entry clears the filter and brings back all five accounts, unlike Cancel,
  // which keeps it.
  wxTEST_DIALOG(dialog.AskFilter(), ExpectPrefilledEntry("Filter", "zzz", ""));
  EXPECT_EQ(Requests(cv::Op::ListAccounts).back(), json({{"contains", ""}}));
  EXPECT_EQ(StatusOf(dialog), "5 accounts, newest first.");
}

TEST_F(AdminTest, OneAccountAndRefusalWording) {
  json seed = DefaultSocialSeed();
  seed["accounts"] = json::array({seed["accounts"][4]});  // root only
  TempDir otherData;
  server_.Stop();
  DevServer single;
  DevServerOptions options;
  options.seedFile = (root_.path() / "single.json").string();
  ASSERT_TRUE(WriteFileText(options.seedFile, seed.dump()));
  std::string error;
  ASSERT_TRUE(single.Start(otherData.path() / "server", options, &error)) << error;
  certEnv_.reset();
  // Must be set before Connect, so that the client finds the CA file of this second server; the
  // previous value returns when the test ends.
  ScopedEnv cert("SSL_CERT_FILE", single.caFile());
  auto root = std::make_shared<cv::ServerClient>();
  ASSERT_TRUE(root->Connect("localhost", single.port()));
  ASSERT_TRUE(root->Login("root", "root-pass").ok);
  {
    cv::AccountsDialog dialog(nullptr, *root);
    EXPECT_EQ(StatusOf(dialog), "1 account, newest first.");
  }
  // The client is already signed in when its server dies, so the next dialog fails while loading
  // its list and must say so on its status line.
  single.Kill();
  cv::AccountsDialog dialog(nullptr, *root);
  EXPECT_EQ(StatusOf(dialog), "Could not reach the server.");
}

TEST_F(AdminTest, NonAdministratorsSeeTheServersRefusal) {
  client_ = SignIn("alice", "alice-pass");
  // Opening the dialog directly goes past the menu that alice lacks, so the refusal shown is the
  // server's own.
  cv::AccountsDialog dialog(nullptr, *client_);
  EXPECT_EQ(StatusOf(dialog), "only administrators may do that");
  CloseFrame();
  OpenMainFrame("alice", "alice-pass");
  // The same holds for a menu command: the frame still asks for a name and sends the request, and
  // the server's answer reaches the status line.
  wxTEST_DIALOG(frame_->ApproveEmail(), ExpectTextEntry("Approve email address", "Account name:", "dave"));
  EXPECT_EQ(Status(), "only administrators may do that");
}

TEST_F(AdminTest, LookUpShowsTheDetailsWithAnEmptyBanReasonInBrackets) {
  Admin({"update-user", "bob", R"({"banned": true, "ban_reason": ""})"});
  OpenMainFrame("root", "root-pass");
  wxTEST_DIALOG(frame_->LookUpUserDetails(), ExpectTextEntry("Look up a user", "Account name:", " bob "),
                ExpectMessage("User details",
                              "Account: bob\nEmail: bob@example.org\nEmail verified: yes\nBanned: yes ()\n"
                              "Developer: no\nAdministrator: no",
                              wxID_OK, wxICON_INFORMATION));
  wxTEST_DIALOG(frame_->LookUpUserDetails(), ExpectTextEntry("Look up a user", "", "dave"),
                ExpectMessage("User details",
                              "Account: dave\nEmail: none on file\nEmail verified: no\nBanned: no\n"
                              "Developer: no\nAdministrator: no",
                              wxID_OK));
  // A refusal shows no box: the server's reason goes to the status line.
  wxTEST_DIALOG(frame_->LookUpUserDetails(), ExpectTextEntry("Look up a user", "", "nobody"));
  // No message box is listed above, so one appearing would fail the test as an unexpected dialog.
  EXPECT_EQ(Status(), "there is no account with that name");
}

TEST_F(AdminTest, BanAndUnban) {
  OpenMainFrame("root", "root-pass");
  // The name is accepted and only the second box is cancelled, so this checks that a half-finished
  // ban is dropped.
  wxTEST_DIALOG(frame_->SetBanned(true), ExpectTextEntry("Ban an account", "Account name:", "bob"),
                ExpectTextEntry("Ban an account", "Reason (shown to them):", "x", wxID_CANCEL));
  EXPECT_TRUE(Requests(cv::Op::UpdateUser).empty()) << "a cancelled reason sends nothing";

  wxTEST_DIALOG(frame_->SetBanned(true), ExpectTextEntry("Ban an account", "Account name:", "bob"),
                ExpectTextEntry("Ban an account", "Reason (shown to them):", "  cheating  "));
  // JSON objects compare by content, so the order of the keys here doesn't matter. The reason
  // arrives trimmed.
  EXPECT_EQ(Requests(cv::Op::UpdateUser).back(),
            json({{"ban_reason", "cheating"}, {"banned", true}, {"username", "bob"}}));
  EXPECT_EQ(Status(), "Banned bob.");
  EXPECT_EQ(ShowUser("bob").value("ban_reason", ""), "cheating");

  // A blank reason is allowed: confirming an empty box still bans, whereas cancelling it above did
  // not.
  wxTEST_DIALOG(frame_->SetBanned(true), ExpectTextEntry("Ban an account", "Account name:", "carol"),
                ExpectTextEntry("Ban an account", "Reason (shown to them):", ""));
  EXPECT_EQ(Requests(cv::Op::UpdateUser).back(),
            json({{"ban_reason", ""}, {"banned", true}, {"username", "carol"}}));

  // Unbanning asks for no reason and sends an empty one along, which overwrites the "cheating"
  // stored earlier.
  wxTEST_DIALOG(frame_->SetBanned(false), ExpectTextEntry("Unban an account", "Account name:", "bob"));
  EXPECT_EQ(Requests(cv::Op::UpdateUser).back(),
            json({{"ban_reason", ""}, {"banned", false}, {"username", "bob"}}));
  EXPECT_EQ(Status(), "Unbanned bob.");
  // The fallback is true, so a record without the field fails the check instead of passing by
  // accident.
  EXPECT_FALSE(ShowUser("bob").value("banned", true));
}

TEST_F(AdminTest, EmailCommands) {
  OpenMainFrame("root", "root-pass");
  // The baseline for the counts below; the blank name must leave it as it is, and the one real
  // change raises it by one.
  const size_t before = Requests(cv::Op::UpdateUser).size();
  wxTEST_DIALOG(frame_->ApproveEmail(), ExpectTextEntry("Approve email address", "Account name:", "   "));
  EXPECT_EQ(Requests(cv::Op::UpdateUser).size(), before) << "a blank name sends nothing";

  // dave starts with no address, so this step also prepares the approval and the resend that
  // follow. A new address goes out with email_verified false, even though an administrator typed
  // it.
  wxTEST_DIALOG(frame_->ChangeEmail(), ExpectTextEntry("Change email address", "Account name:", "dave"),
                ExpectTextEntry("Change email address", "New email address for dave:", " dave@example.org "));
  EXPECT_EQ(Requests(cv::Op::UpdateUser).back(),
            json({{"email", "dave@example.org"}, {"email_verified", false}, {"username", "dave"}}));
  EXPECT_EQ(Status(), "Changed dave's address. They will need to verify it.");

  wxTEST_DIALOG(frame_->ChangeEmail(), ExpectTextEntry("Change email address", "Account name:", "dave"),
                ExpectTextEntry("Change email address", "New email address for dave:", "  "));
  // Still one above the baseline: the valid change was sent, the blank address was not.
  EXPECT_EQ(Requests(cv::Op::UpdateUser).size(), before + 1) << "a blank address sends nothing";

  wxTEST_DIALOG(frame_->ApproveEmail(), ExpectTextEntry("Approve email address", "Account name:", "dave"));
  // Approval sends only the verified flag, leaving the address out of the request.
  EXPECT_EQ(Requests(cv::Op::UpdateUser).back(), json({{"email_verified", true}, {"username", "dave"}}));
  EXPECT_EQ(Status(), "Approved dave's email address.");
  EXPECT_TRUE(ShowUser("dave").value("email_verified", false));

  wxTEST_DIALOG(frame_->ResendVerification(),
                ExpectTextEntry("Resend verification email", "Account name:", "dave"));
  EXPECT_EQ(Requests(cv::Op::ResendUserVerification).back(), json({{"username", "dave"}}));
  // The address in this text is the one set earlier in the test, so the order of the steps
  // matters.
  EXPECT_EQ(Status(), "Verification email sent to dave@example.org.");
}

TEST_F(AdminTest, ResendForAnAccountWithoutAnAddressShowsTheServersAnswer) {
  OpenMainFrame("root", "root-pass");
  // The development server refuses a resend when no address is on file.
  wxTEST_DIALOG(frame_->ResendVerification(),
                ExpectTextEntry("Resend verification email", "Account name:", "dave"));
  // The client doesn't check for an address itself: the request does go out, and the refusal comes
  // back from the server.
  EXPECT_EQ(Requests(cv::Op::ResendUserVerification).back(), json({{"username", "dave"}}));
  EXPECT_EQ(Status(), "that account has no email address");
}

TEST_F(AdminTest, NoReplyIsReportedOnTheStatusLine) {
  OpenMainFrame("root", "root-pass");
  // Killed only after the frame has signed in, so the commands below meet a connection that was
  // working and is now lost.
  server_.Kill();
  wxTEST_DIALOG(frame_->SetBanned(false), ExpectTextEntry("Unban an account", "Account name:", "bob"));
  EXPECT_EQ(Status(), "The server did not answer.");
  // Only the name box is expected: without a reply there are no details to show, and the failure
  // goes to the status line as it does for an unban.
  wxTEST_DIALOG(frame_->LookUpUserDetails(), ExpectTextEntry("Look up a user", "Account name:", "bob"));
  EXPECT_EQ(Status(), "The server did not answer.");
}

}  // namespace
}  // namespace cvtest
