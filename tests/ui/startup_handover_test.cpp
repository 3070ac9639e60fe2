// Handing over to the launcher already running: the whole application runs in
// this process as the first start, the real program as the second, so these
// need the players' local port. The HandOverTest cases also run on a headless
// Wayland compositor (scripts/on-wayland.sh), where the window system offers
// no way to find another program's window.
#include <wx/utils.h>

#include <cstdlib>

#include "play_fixture.h"

namespace cvtest {
namespace {

// Starts the real launcher with this process's environment and waits for it
// to end; true when it ended on its own (its start-up gives up, so not with
// status 0, but not killed by a signal either) within `timeout`.
bool SecondStartEnds(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const std::string program = std::string(CV_BINARY_DIR) + "/bin/corvessa-vevururovaz-launcher";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  const bool ended = PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(status);
}

TEST_F(PlayTest, SecondLauncherBringsTheHiddenMainWindowBack) {
  InstallFakeGame("tiny", {{kProgram, WaitingGame()}}, "1.0");
  ASSERT_TRUE(StartServer(R"({"games": [{"slug": "tiny", "name": "Tiny", "latest_version": "1.0", "build": )" +
                          std::string(kNoArchiveBuild) + "}]}"));
  ASSERT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true));
  ASSERT_TRUE(cv::SaveSignIn("alice", "pw"));
  ASSERT_TRUE(static_cast<cv::LauncherApp*>(wxTheApp)->OnInit());
  cv::MainFrame* frame = cv::LiveMainFrame();
  ASSERT_NE(frame, nullptr);
  frame->PlaySelected();
  ASSERT_TRUE(frame->IsPlaying());
  ASSERT_FALSE(frame->IsShown());

  EXPECT_TRUE(SecondStartEnds());
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown(); }));
  EXPECT_TRUE(frame->IsPlaying()) << "the game still runs";
  EndGame();
  EXPECT_TRUE(PumpUntil([&] { return !frame->IsPlaying(); }));
}

class HandOverTest : public LauncherFixture {
 protected:
  void SetUp() override {
    // The run on the Wayland compositor must really be one.
    const char* expected = std::getenv("CV_EXPECT_DISPLAY");
    const bool wayland = expected != nullptr && std::string(expected) == "wayland";
    ASSERT_EQ(wxGetDisplayInfo().type, wayland ? wxDisplayWayland : wxDisplayX11);
  }

  // The whole application, signed in from a saved sign-in, with its main window.
  cv::MainFrame* StartFirst() {
    if (!StartServer()) return nullptr;
    EXPECT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true));
    EXPECT_TRUE(cv::SaveSignIn("alice", "pw"));
    EXPECT_TRUE(static_cast<cv::LauncherApp*>(wxTheApp)->OnInit());
    cv::MainFrame* frame = cv::LiveMainFrame();
    if (frame != nullptr) PumpUntil([&] { return frame->IsShownOnScreen(); }, std::chrono::seconds(3));
    return frame;
  }
};

TEST_F(HandOverTest, SecondStartShowsTheHiddenMainWindowAndEndsSilently) {
  cv::MainFrame* frame = StartFirst();
  ASSERT_NE(frame, nullptr);
  frame->Hide();
  PumpEvents();
  ASSERT_FALSE(frame->IsShown());
  // A message box in the second start would keep it from ending.
  EXPECT_TRUE(SecondStartEnds());
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
  // Once more, now that the window is in view already.
  EXPECT_TRUE(SecondStartEnds());
  EXPECT_TRUE(frame->IsShown());
}

TEST_F(HandOverTest, SecondStartWhileTheFirstSignsInSaysAlreadyRunning) {
  ASSERT_TRUE(StartServer());
  // The first start is the real program, waiting in its sign-in dialog.
  const std::string program = std::string(CV_BINARY_DIR) + "/bin/corvessa-vevururovaz-launcher";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t first = -1;
  ASSERT_EQ(posix_spawn(&first, program.c_str(), nullptr, nullptr, argv, environ), 0);
  const bool locked = PumpUntil([&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home_, ec)) {
      if (entry.path().filename().string().rfind("CorvessaVevururovazLauncher-", 0) == 0) return true;
    }
    return false;
  });
  bool result = true;
  if (locked) {
    wxTEST_DIALOG(result = static_cast<cv::LauncherApp*>(wxTheApp)->OnInit(),
                  ExpectMessage("Already running",
                                "The Corvessa Vevururovaz Launcher is already running.\n\nLook for it on the "
                                "taskbar -- it may be signing in, or minimized.",
                                wxID_OK, wxICON_INFORMATION));
  }
  const bool firstAlive = waitpid(first, nullptr, WNOHANG) == 0;
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  ASSERT_TRUE(locked) << "the first start never took the single-instance lock";
  EXPECT_FALSE(result);
  EXPECT_TRUE(firstAlive);
}

}  // namespace
}  // namespace cvtest
