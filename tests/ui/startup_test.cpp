// Start-up of the launcher, run in this process through LauncherApp::OnInit
// against the development server; a second launcher, where one is needed, is
// the real program started as a child process.
#include <wx/app.h>
#include <wx/frame.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/launcher_app.h"
#include "app/login_dialog.h"
#include "gui_test_support.h"
#include "storage/user_files.h"
#include "ui/main_frame.h"

extern char** environ;

namespace cvtest {
namespace {

constexpr char kVerifyTitle[] = "Verify your email address";

cv::LauncherApp& App() { return *static_cast<cv::LauncherApp*>(wxTheApp); }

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
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
unsigned ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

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

// The window manager has the stand-in window in its list, minimised.
constexpr char kIconicCheck[] =
    "for w in $(xdotool search --name '^Corvessa Vevururovaz Launcher$' 2>/dev/null); do "
    "xprop -id $w WM_STATE 2>/dev/null | grep -q Iconic && exit 0; done; exit 1";

bool LockFileExists(const std::filesystem::path& home) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home, ec)) {
    if (entry.path().filename().string().rfind("CorvessaVevururovazLauncher-", 0) == 0) return true;
  }
  return false;
}

bool SavedSignInFileExists() { return std::filesystem::exists(cv::LauncherDataFolder() / "saved_login.dat"); }

class StartupTest : public LauncherFixture {};

TEST_F(StartupTest, NoServerGivesConnectionErrorNamingHostAndPort) {
  const unsigned port = ClosedPort();
  WriteSettings("localhost", port);
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(),
                ExpectMessage("Connection error",
                              "Could not reach the Corvessa Vevururovaz server at localhost:" + std::to_string(port) +
                                  ".\n\nCheck your internet connection, or the server_host setting in launcher.cfg.",
                              wxID_OK, wxICON_ERROR));
  EXPECT_FALSE(result);
  EXPECT_EQ(cv::LiveMainFrame(), nullptr);
}

TEST_F(StartupTest, SecondInstanceWithoutMainWindowSaysAlreadyRunning) {
  ASSERT_TRUE(StartServer());
  ChildLauncher first;
  ASSERT_TRUE(first.started());
  // The first launcher takes the lock, connects and waits in its sign-in dialog.
  ASSERT_TRUE(PumpUntil([&] { return LockFileExists(home_); }));
  ASSERT_TRUE(PumpUntil([] { return VisibleWindowTitled("Corvessa Vevururovaz Launcher - sign in"); }));
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(),
                ExpectMessage("Already running",
                              "The Corvessa Vevururovaz Launcher is already running.\n\nLook for it on the taskbar -- "
                              "it may be signing in, or minimized.",
                              wxID_OK, wxICON_INFORMATION));
  EXPECT_FALSE(result);
  EXPECT_TRUE(first.alive());
}

TEST_F(StartupTest, SecondInstanceBringsTheMainWindowBackSilently) {
  ASSERT_TRUE(StartServer());
  ChildLauncher first;
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(PumpUntil([&] { return LockFileExists(home_); }));

  // Stands in for the first launcher's main window (a hidden one is covered
  // with the real main window in the play tests).
  auto* window = new wxFrame(nullptr, wxID_ANY, "Corvessa Vevururovaz Launcher");
  // Minimised: restored.
  window->Show();
  window->Iconize(true);
  ASSERT_TRUE(PumpUntil([] { return ShellSucceeds(kIconicCheck); }));
  EXPECT_FALSE(App().OnInit());
  EXPECT_TRUE(PumpUntil([&] { return !window->IsIconized() && !ShellSucceeds(kIconicCheck); }));
}

TEST_F(StartupTest, AbandonedSignInEndsWithoutMessage) {
  ASSERT_TRUE(StartServer());
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("", "", "", true, wxID_CANCEL));
  EXPECT_FALSE(result);
}

TEST_F(StartupTest, BlankUserNameOrPasswordAsksForBoth) {
  ASSERT_TRUE(StartServer());
  struct Row {
    const char* user;
    const char* password;
  };
  for (const Row& row : {Row{"   ", "secret"}, Row{"", "secret"}, Row{"alice", ""}}) {
    SCOPED_TRACE(std::string("user '") + row.user + "' password '" + row.password + "'");
    bool result = true;
    wxTEST_DIALOG(result = App().OnInit(), ExpectLogin(row.user, row.password, "", true, wxID_OK),
                  ExpectMessage("Sign in", "Enter both a username and a password.", wxID_OK, wxICON_WARNING),
                  ExpectLogin("", "", "", true, wxID_CANCEL));
    EXPECT_FALSE(result);
  }
  for (const auto& request : server_.ReceivedRequests()) {
    EXPECT_NE(request.value("opcode", 0), 20) << "nothing may be sent for an empty field";
  }
}

TEST_F(StartupTest, WrongPasswordShowsServerTextAndAsksAgain) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("alice", "wrong", "", true, wxID_OK),
                ExpectMessage("Sign in failed", "*", wxID_OK, wxICON_ERROR),
                ExpectLogin("", "", "", true, wxID_CANCEL));
  EXPECT_FALSE(result);
}

TEST_F(StartupTest, FailingSavedSignInIsDeletedAndNameFilledIn) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  std::string error;
  ASSERT_TRUE(cv::SaveSignIn("alice", "no-longer-right", &error)) << error;
  ASSERT_TRUE(SavedSignInFileExists());

  SeenLogin seen;
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("", "", "", true, wxID_CANCEL, &seen));
  EXPECT_FALSE(result);
  EXPECT_EQ(Utf8(seen.userNameAtOpen), "alice");
  EXPECT_TRUE(seen.focusInPassword);
  EXPECT_TRUE(seen.rememberTickedAtOpen);
  EXPECT_FALSE(SavedSignInFileExists());
}

TEST_F(StartupTest, SavedSignInWithoutAnAnswerIsKeptForTheNextStart) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  ASSERT_TRUE(cv::SaveSignIn("alice", "right"));
  // No reply, half a reply, an error frame instead of a reply: none of them
  // says the password is wrong.
  for (const char* fault : {"drop_next op=20", "stall_next op=20", "error_next op=20"}) {
    SCOPED_TRACE(fault);
    std::string error;
    ASSERT_TRUE(server_.Control(fault, &error)) << error;
    SeenLogin seen;
    bool result = true;
    wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("", "", "", true, wxID_CANCEL, &seen));
    EXPECT_FALSE(result);
    EXPECT_EQ(Utf8(seen.userNameAtOpen), "alice");
    EXPECT_TRUE(SavedSignInFileExists());
  }
  ASSERT_TRUE(server_.Control("reset"));
  EXPECT_TRUE(App().OnInit()) << "the kept sign-in works once the server answers";
  ASSERT_NE(cv::LiveMainFrame(), nullptr);
  EXPECT_EQ(Utf8(cv::LiveMainFrame()->UserName()), "alice");
}

TEST_F(StartupTest, NotVerifiedEndsAfterMessage) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("vera", "pw", "vera@example.org", false));
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("vera", "pw", "", false, wxID_OK),
                ExpectTextEntry(kVerifyTitle, "A verification code has been sent to vera@example.org.", "",
                                wxID_CANCEL),
                ExpectMessage("Verification needed",
                              "Your email address has not been verified, so the launcher cannot continue.\n\nStart it "
                              "again when you have the code.",
                              wxID_OK, wxICON_INFORMATION));
  EXPECT_FALSE(result);
}

TEST_F(StartupTest, CreateAccountWithoutAddressAsksForOne) {
  ASSERT_TRUE(StartServer());
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("newbie", "pw", "", false, cv::kCreateAccountId),
                ExpectTextEntry("Add your email address", "There is no email address on newbie.", "", wxID_CANCEL),
                ExpectMessage("Verification needed", "*", wxID_OK, wxICON_INFORMATION));
  EXPECT_FALSE(result);
  bool created = false;
  for (const auto& request : server_.ReceivedRequests()) created = created || request.value("opcode", 0) == 22;
  EXPECT_TRUE(created);
}

TEST_F(StartupTest, EmptyCodeAsksForAnotherThenRightCodeOpensMainWindow) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("cody", "pw", "cody@example.org", false));
  bool result = false;
  wxTEST_DIALOG(
      result = App().OnInit(), ExpectLogin("cody", "pw", "", true, wxID_OK),
      ExpectTextEntry(kVerifyTitle, "sent to cody@example.org", "  ", wxID_OK),
      ExpectMessage(kVerifyTitle, "Another code has been sent. It can take a minute to arrive.", wxID_OK,
                    wxICON_INFORMATION),
      ExpectTextEntry(kVerifyTitle, "sent to cody@example.org",
                      [this] { return wxString::FromUTF8(" " + server_.LastVerificationCode("cody") + " "); }),
      ExpectMessage(kVerifyTitle, "Your email address is verified.", wxID_OK, wxICON_INFORMATION));
  EXPECT_TRUE(result);
  ASSERT_NE(cv::LiveMainFrame(), nullptr);
  EXPECT_TRUE(cv::LiveMainFrame()->IsShown());
  EXPECT_EQ(Utf8(cv::LiveMainFrame()->GetTitle()), "Corvessa Vevururovaz Launcher");
  int resends = 0;
  for (const auto& request : server_.ReceivedRequests()) resends += request.value("opcode", 0) == 54 ? 1 : 0;
  EXPECT_EQ(resends, 2);
  auto saved = cv::LoadSavedSignIn();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->first, "cody");
}

TEST_F(StartupTest, SavedSignInOpensMainWindowWithoutDialogs) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  ASSERT_TRUE(cv::SaveSignIn("alice", "right"));
  EXPECT_TRUE(App().OnInit());
  ASSERT_NE(cv::LiveMainFrame(), nullptr);
  EXPECT_EQ(Utf8(cv::LiveMainFrame()->UserName()), "alice");
}

TEST_F(StartupTest, UntickedRememberMeDeletesEarlierSavedSignIn) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  ASSERT_TRUE(cv::SaveSignIn("alice", "stale"));
  wxTEST_DIALOG(EXPECT_TRUE(App().OnInit()), ExpectLogin("alice", "right", "", false, wxID_OK));
  EXPECT_FALSE(SavedSignInFileExists());
}

TEST_F(StartupTest, PortTakenGivesStartupError) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(30001);
  // Connections of earlier tests may linger on the port (TIME_WAIT); like the
  // service, the blocker binds over them, so that only a listener counts.
  // Another program may hold the port already; taken is taken.
  const int reuse = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ASSERT_EQ(listen(blocker, 1), 0);
  } else {
    ASSERT_EQ(errno, EADDRINUSE);
  }
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("alice", "right", "", false, wxID_OK),
                ExpectMessage("Startup error",
                              "Could not start the local game-communication service on port 30001.\n\nAnother copy of "
                              "the launcher may already be running.",
                              wxID_OK, wxICON_ERROR));
  close(blocker);
  EXPECT_FALSE(result);
  EXPECT_EQ(cv::LiveMainFrame(), nullptr);
}

}  // namespace
}  // namespace cvtest
