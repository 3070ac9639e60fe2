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

#include "client/scripted_server.h"
#include "client/server_client.h"
#include "support/tls_peers.h"
#include "ui/accounts_dialog.h"
#include "ui/friends_dialog.h"
#include "ui/main_frame.h"

namespace cvtest {
namespace {

using nlohmann::json;

json Refusal(int opcode) { return {{"when", opcode}, {"reply", {{"ok", false}}}}; }

// A client signed in to a scripted server; steps are matched to requests by
// their opcode, and requests no step names get a refusal with a reason.
class ScriptedRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MakeTestCertificates(dir_.path() / "certs", &certs_, &error)) << error;
    cert_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", certs_.caPem);
  }
  void TearDown() override {
    if (frame_) frame_->Destroy();
    PumpUntil([&] { return !frame_; }, std::chrono::seconds(5));
    CloseAllWindows();
  }

  void Serve(std::vector<json> steps) {
    steps.insert(steps.begin(), json{{"when", 20}, {"reply", {{"ok", true}, {"session", "tok-1"}}}});
    std::string error;
    ASSERT_TRUE(server_.Start(dir_.path() / "scripted", certs_, json(steps), &error)) << error;
    client_ = std::make_shared<cv::ServerClient>();
    ASSERT_TRUE(client_->Connect("localhost", server_.port())) << client_->LastError();
    ASSERT_TRUE(client_->Login("root", "pw").ok);
  }

  static std::string StatusOf(const cv::ListDialog& dialog) { return Utf8(dialog.StatusLine()->GetLabelText()); }

  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<ScopedEnv> cert_;
  ScriptedServer server_;
  std::shared_ptr<cv::ServerClient> client_;
  wxWeakRef<cv::MainFrame> frame_;
};

TEST_F(ScriptedRefusals, FriendActionsWithoutAReason) {
  Serve({{{"when", 46},
          {"reply", {{"ok", true}, {"friends", {{{"username", "bob"}, {"status", "pending"}, {"incoming", true}}}}}}},
         Refusal(50), Refusal(48), Refusal(74)});
  cv::FriendsDialog dialog(nullptr, *client_, json::array());
  dialog.ApplyFriendAction("accept");
  EXPECT_EQ(StatusOf(dialog), "that did not work");
  wxTEST_DIALOG(dialog.AddFriend(), ExpectTextEntry("Add friend", "Account name to send a friend request to:", "carol"));
  EXPECT_EQ(StatusOf(dialog), "could not send that request");
  wxTEST_DIALOG(dialog.SendMessageTo("bob"), ExpectTextEntry("Send a message", "Message to bob:", "hello"));
  EXPECT_EQ(StatusOf(dialog), "that did not send");
  EXPECT_EQ(server_.ReceivedOpcodes(), (std::vector<int>{20, 46, 50, 48, 74}));
}

TEST_F(ScriptedRefusals, AccountsListWithoutAReason) {
  Serve({Refusal(80)});
  cv::AccountsDialog dialog(nullptr, *client_);
  EXPECT_EQ(StatusOf(dialog), "the server refused that");
}

TEST_F(ScriptedRefusals, AdministratorCommandWithoutAReason) {
  Serve({Refusal(70)});
  frame_ = new cv::MainFrame(client_, nullptr, "root");
  frame_->NotificationTimer().Stop();
  wxTEST_DIALOG(frame_->ApproveEmail(), ExpectTextEntry("Approve email address", "Account name:", "bob"));
  EXPECT_EQ(Utf8(frame_->StatusLine()->GetLabelText()), "that did not work");
  const std::vector<json> bodies = server_.ReceivedBodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back(), (json{{"email_verified", true}, {"username", "bob"}}));
}

}  // namespace
}  // namespace cvtest
