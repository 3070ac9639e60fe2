// Start-up when the local service's port is held by another user's program.

#include <wx/app.h>

#include <unistd.h>

#include <string>

#include "app/launcher_app.h"
#include "app/login_dialog.h"
#include "gui_test_support.h"
#include "support/child_listener.h"
#include "ui/main_frame.h"

namespace cvtest {
namespace {

// A child process listening as another user on port 30001 makes start-up fail after a good
// sign-in, and the error box must name that user, the program and its process id. The listener
// starts before OnInit and lives until the test ends, so the launcher finds the port taken. OnInit
// must then return false and leave no main window.
cv::LauncherApp& App() { return *static_cast<cv::LauncherApp*>(wxTheApp); }

class StartupPortTest : public LauncherFixture {};

TEST_F(StartupPortTest, PortHeldByAnotherUserNamesThatUserAndProgram) {
  // Starting a process under another user's id takes root, so without it the test is skipped, not
  // failed.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running a listener as another user needs root; run the tests as root to cover this";
  }
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  ChildListener other;
  ASSERT_TRUE(other.Start("127.0.0.1", 30001, true));
  bool result = true;
  wxTEST_DIALOG(
      result = App().OnInit(), ExpectLogin("alice", "right", "", false, wxID_OK),
      ExpectMessage("Startup error",
                    "Could not start the local game-communication service on port 30001.\n\nAnother copy of "
                    "the launcher may already be running.\n\nPort 30001 is held by a program of another "
                    "user, nobody (python3, process " +
                        std::to_string(other.pid()) +
                        "). Games would talk to that program instead of this launcher.",
                    wxID_OK, wxICON_ERROR));
  EXPECT_FALSE(result);
  EXPECT_EQ(cv::LiveMainFrame(), nullptr);
}

}  // namespace
}  // namespace cvtest
