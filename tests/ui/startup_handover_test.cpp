// Handing over to the launcher already running: one start runs in this
// process, the other is the real program, so these need the players' local
// port. The window system's part of the hand-over finds windows by title on
// the whole display, so these run while no other test runs. The HandOverTest
// cases named in CMakeLists.txt also run on a headless Wayland compositor
// (scripts/on-wayland.sh), where the window system offers no way to find
// another program's window.
#include <wx/frame.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>

#include "play_fixture.h"

namespace cvtest {
namespace {

// A second launcher process for the single-instance tests; killed on scope exit.
class ChildLauncher {
 public:
  ChildLauncher() {
    const std::string program = std::string(CV_BINARY_DIR) + "/bin/corvessa-vevururovaz-launcher";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~ChildLauncher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Whether a mapped window with exactly this title exists on the display.
bool VisibleWindowTitled(const std::string& title) {
  const std::string command = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[256];
  bool any = fgets(buffer, sizeof buffer, pipe) != nullptr;
  pclose(pipe);
  return any;
}

bool ShellSucceeds(const char* command) { return std::system(command) == 0; }

// What the window manager does for another program takes long on a loaded
// machine.
constexpr auto kWindowManagerWait = std::chrono::seconds(30);

// The window manager has the stand-in window in its list, minimised.
constexpr char kIconicCheck[] =
    "for w in $(xdotool search --name '^Corvessa Vevururovaz Launcher$' 2>/dev/null); do "
    "xprop -id $w WM_STATE 2>/dev/null | grep -q Iconic && exit 0; done; exit 1";

// Whether the single-instance lock in `home` is held by process `pid`: the
// lock file is created empty and its holder's process id written into it a
// moment later, and until then a later start takes the file for a stale one.
bool LockHeldBy(const std::filesystem::path& home, pid_t pid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home, ec)) {
    if (entry.path().filename().string().rfind("CorvessaVevururovazLauncher-", 0) != 0) continue;
    const std::string text = ReadFileText(entry.path());
    return std::atol(text.c_str()) == static_cast<long>(pid);
  }
  return false;
}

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
  ASSERT_TRUE(
      StartServer(R"({"games": [{"slug": "tiny", "name": "Tiny", "latest_version": "1.0", "build": )" +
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

TEST_F(HandOverTest, SecondInstanceWithoutMainWindowSaysAlreadyRunning) {
  ASSERT_TRUE(StartServer());
  ChildLauncher first;
  ASSERT_TRUE(first.started());
  // The first launcher takes the lock, connects and waits in its sign-in dialog.
  ASSERT_TRUE(PumpUntil([&] { return LockHeldBy(home_, first.pid()); }));
  if (wxGetDisplayInfo().type == wxDisplayX11) {
    ASSERT_TRUE(PumpUntil([] { return VisibleWindowTitled("Corvessa Vevururovaz Launcher - sign in"); }));
  }
  bool result = true;
  wxTEST_DIALOG(
      result = static_cast<cv::LauncherApp*>(wxTheApp)->OnInit(),
      ExpectMessage("Already running",
                    "The Corvessa Vevururovaz Launcher is already running.\n\nLook for it on the taskbar -- "
                    "it may be signing in, or minimized.",
                    wxID_OK, wxICON_INFORMATION));
  EXPECT_FALSE(result);
  EXPECT_TRUE(first.alive());
}

// The window system's hand-over (X11 only): the first start has published no
// main window on the bus, so the second looks for one by title.
TEST_F(HandOverTest, SecondInstanceBringsTheMainWindowBackSilently) {
  ASSERT_TRUE(StartServer());
  ChildLauncher first;
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(PumpUntil([&] { return LockHeldBy(home_, first.pid()); }));

  // Stands in for the first launcher's main window (a hidden one is covered
  // with the real main window in the play tests).
  auto* window = new wxFrame(nullptr, wxID_ANY, "Corvessa Vevururovaz Launcher");
  // Minimised: restored.
  window->Show();
  // The request is made once the window manager shows the window: one made
  // while it is still taking the window in may be dropped, so it is repeated
  // until the window manager lists the window as minimised.
  ASSERT_TRUE(
      PumpUntil([] { return VisibleWindowTitled("Corvessa Vevururovaz Launcher"); }, kWindowManagerWait));
  ASSERT_TRUE(PumpUntil(
      [&] {
        window->Iconize(true);
        return PumpUntil([] { return ShellSucceeds(kIconicCheck); }, std::chrono::seconds(3));
      },
      kWindowManagerWait));
  EXPECT_FALSE(static_cast<cv::LauncherApp*>(wxTheApp)->OnInit());
  EXPECT_TRUE(
      PumpUntil([&] { return !window->IsIconized() && !ShellSucceeds(kIconicCheck); }, kWindowManagerWait));
}

}  // namespace
}  // namespace cvtest
