// Handing over to the launcher already running while its window is hidden
// behind the notification-area icon: the whole application runs, so this
// needs the players' local port.
#include "play_fixture.h"

namespace cvtest {
namespace {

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

  const std::string program = std::string(CV_BINARY_DIR) + "/bin/corvessa-vevururovaz-launcher";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  EXPECT_TRUE(PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown(); }));
  EXPECT_TRUE(frame->IsPlaying()) << "the game still runs";
  EndGame();
  EXPECT_TRUE(PumpUntil([&] { return !frame->IsPlaying(); }));
}

}  // namespace
}  // namespace cvtest
