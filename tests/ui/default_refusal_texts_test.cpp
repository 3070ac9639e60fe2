// Refusals that carry no "error" member, which the development server never
// sends: the friends dialog, the accounts list and the administrator commands
// then show their own default texts. A scripted TLS server gives the replies.

// gui_test_support.h first: it chooses the hook class of wxTEST_DIALOG.
#include "gui_test_support.h"

#include <wx/stattext.h>
#include <wx/weakref.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/email_verification.h"
#include "client/scripted_server.h"
#include "client/server_client.h"
#include "social_fixture.h"
#include "support/tls_peers.h"
#include "ui/accounts_dialog.h"
#include "ui/friends_dialog.h"
#include "ui/main_frame.h"

namespace cvtest {
namespace {

using nlohmann::json;

// The reply holds only "ok": false. Leaving out "error" is what makes the caller fall back to its
// own text.
json Refusal(cv::Op op) { return {{"when", cv::Wire(op)}, {"reply", {{"ok", false}}}}; }
json Accepted(cv::Op op) { return {{"when", cv::Wire(op)}, {"reply", {{"ok", true}}}}; }

// A client signed in to a scripted server; steps are matched to requests by
// their opcode, and requests no step names get a refusal with a reason.
class ScriptedRefusals : public ::testing::Test {
 protected:
  // SSL_CERT_FILE names the test CA for as long as cert_ lives. It is set here, before Serve
  // connects the client to localhost over TLS.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MakeTestCertificates(dir_.path() / "certs", &certs_, &error)) << error;
    cert_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", certs_.caPem);
  }
  // Destroy on a top-level window is deferred, so events are pumped until the weak reference turns
  // null, for at most five seconds. This happens while client_ and server_ still exist.
  void TearDown() override {
    if (frame_) frame_->Destroy();
    PumpUntil([&] { return !frame_; }, std::chrono::seconds(5));
    CloseAllWindows();
  }

  // Puts an accepted Login in front of the given steps, then starts the server, connects and signs
  // in as root. A test therefore lists only the replies that follow, but its expected opcodes must
  // begin with Login.
  void Serve(std::vector<json> steps) {
    steps.insert(steps.begin(),
                 json{{"when", cv::Wire(cv::Op::Login)}, {"reply", {{"ok", true}, {"session", "tok-1"}}}});
    std::string error;
    ASSERT_TRUE(server_.Start(dir_.path() / "scripted", certs_, json(steps), &error)) << error;
    client_ = std::make_shared<cv::ServerClient>();
    ASSERT_TRUE(client_->Connect("localhost", server_.port())) << client_->LastError();
    ASSERT_TRUE(client_->Login("root", "pw").ok);
  }

  static std::string StatusOf(const cv::ListDialog& dialog) {
    return Utf8(dialog.StatusLine()->GetLabelText());
  }

  // Members are destroyed in reverse order: the client goes before the server, and the server
  // before the directory that holds its script and certificates.
  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<ScopedEnv> cert_;
  ScriptedServer server_;
  std::shared_ptr<cv::ServerClient> client_;
  wxWeakRef<cv::MainFrame> frame_;
};

TEST_F(ScriptedRefusals, FriendActionsWithoutAReason) {
  Serve({{{"when", cv::Wire(cv::Op::GetFriends)},
          {"reply",
           {{"ok", true}, {"friends", {{{"username", "bob"}, {"status", "pending"}, {"incoming", true}}}}}}},
         Refusal(cv::Op::AnswerFriend),
         Refusal(cv::Op::AddFriend),
         Refusal(cv::Op::SendMessage),
         Refusal(cv::Op::GetUserAchievements)});
  // The constructor itself requests the friends list, so bob's incoming request is there for the
  // "accept" below to act on.
  cv::FriendsDialog dialog(nullptr, *client_, json::array());
  dialog.ApplyFriendAction("accept");
  EXPECT_EQ(StatusOf(dialog), "that did not work");
  wxTEST_DIALOG(dialog.AddFriend(),
                ExpectTextEntry("Add friend", "Account name to send a friend request to:", "carol"));
  EXPECT_EQ(StatusOf(dialog), "could not send that request");
  wxTEST_DIALOG(dialog.SendMessageTo("bob"), ExpectTextEntry("Send a message", "Message to bob:", "hello"));
  EXPECT_EQ(StatusOf(dialog), "that did not send");
  const json catalog = json::array({{{"slug", "demo"}, {"name", "Demo Game"}}});
  // The first dialog was given no games, so a second one with a catalogue is needed to reach the
  // choice of game and the refused request behind it.
  cv::FriendsDialog withGames(nullptr, *client_, catalog);
  wxTEST_DIALOG(withGames.ShowFriendAchievements("bob"),
                ExpectSingleChoice("Achievements", {"Demo Game"}, 0));
  EXPECT_EQ(StatusOf(withGames), "could not read those achievements");
  // GetFriends appears twice, once for each dialog constructed. A refused action must not reload
  // the list, which would show here as a further GetFriends.
  EXPECT_EQ(
      server_.ReceivedOpcodes(),
      (std::vector<int>{cv::Wire(cv::Op::Login), cv::Wire(cv::Op::GetFriends), cv::Wire(cv::Op::AnswerFriend),
                        cv::Wire(cv::Op::AddFriend), cv::Wire(cv::Op::SendMessage),
                        cv::Wire(cv::Op::GetFriends), cv::Wire(cv::Op::GetUserAchievements)}));
}

TEST_F(ScriptedRefusals, AccountsListWithoutAReason) {
  Serve({Refusal(cv::Op::ListAccounts)});
  // The constructor already asks for the accounts, so the refusal is on the status line without
  // any further call.
  cv::AccountsDialog dialog(nullptr, *client_);
  EXPECT_EQ(StatusOf(dialog), "the server refused that");
}

TEST_F(ScriptedRefusals, AdministratorCommandWithoutAReason) {
  Serve({Refusal(cv::Op::UpdateUser)});
  frame_ = new cv::MainFrame(client_, nullptr, "root");
  // Stopped so that no timed request follows the command; the check below takes the last body
  // received to be that of UpdateUser.
  frame_->NotificationTimer().Stop();
  wxTEST_DIALOG(frame_->ApproveEmail(), ExpectTextEntry("Approve email address", "Account name:", "bob"));
  EXPECT_EQ(Utf8(frame_->StatusLine()->GetLabelText()), "that did not work");
  const std::vector<json> bodies = server_.ReceivedBodies();
  // Calling back() on an empty vector is undefined, so the test stops here if nothing arrived.
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back(), (json{{"email_verified", true}, {"username", "bob"}}));
}

// The verification prompts: refusals without a reason get their own texts,
// and a refused request for a new code still counts as answered.
TEST_F(ScriptedRefusals, VerificationWithoutAReason) {
  // Two steps name UpdateAccount and two name ResendVerificationCode. They are used in the order
  // listed: the first address is refused and the second accepted, then the first code request is
  // accepted and the later one refused.
  Serve({Refusal(cv::Op::UpdateAccount), Accepted(cv::Op::UpdateAccount),
         Accepted(cv::Op::ResendVerificationCode), Refusal(cv::Op::VerifyEmail),
         Refusal(cv::Op::ResendVerificationCode)});
  const char kAddressTitle[] = "Add your email address";
  const char kVerifyTitle[] = "Verify your email address";
  // Starts as true, so the final check can pass only if the gate really returned false.
  bool verified = true;
  // The refused address leads to an error and the same prompt again. Once it is accepted, the gate
  // asks for a code by itself and prompts for it. "123456" is refused, and the prompt returns. The
  // next code request is refused too, yet the message says that another code was sent; cancelling
  // the last prompt ends the gate.
  wxTEST_DIALOG(verified = cv::VerifyEmailGate(*client_, "root", wxString(), false),
                ExpectTextEntry(kAddressTitle, "There is no email address on root.", "root@example.org"),
                ExpectMessage(kAddressTitle, "that address was not accepted", wxID_OK, wxICON_ERROR),
                ExpectTextEntry(kAddressTitle, "There is no email address on root.", "root@example.org"),
                ExpectTextEntry(kVerifyTitle, "sent to root@example.org", "123456"),
                ExpectMessage(kVerifyTitle, "that code was not accepted", wxID_OK, wxICON_ERROR),
                ExpectTextEntry(kVerifyTitle, "sent to root@example.org", ""),
                ExpectMessage(kVerifyTitle, "Another code has been sent. It can take a minute to arrive.",
                              wxID_OK, wxICON_INFORMATION),
                ExpectTextEntry(kVerifyTitle, "sent to root@example.org", "", wxID_CANCEL));
  EXPECT_FALSE(verified);
  // The first ResendVerificationCode comes before VerifyEmail, which shows that the gate requests
  // a code right after the address is accepted, without the user asking.
  EXPECT_EQ(server_.ReceivedOpcodes(),
            (std::vector<int>{cv::Wire(cv::Op::Login), cv::Wire(cv::Op::UpdateAccount),
                              cv::Wire(cv::Op::UpdateAccount), cv::Wire(cv::Op::ResendVerificationCode),
                              cv::Wire(cv::Op::VerifyEmail), cv::Wire(cv::Op::ResendVerificationCode)}));
}

}  // namespace
}  // namespace cvtest
