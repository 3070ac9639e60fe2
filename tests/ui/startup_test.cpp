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
#include "client/server_client.h"
#include "gui_test_support.h"
#include "net/framed_connection.h"
#include "storage/user_files.h"
#include "ui/main_frame.h"

// Tests here prepare an account server, a port or a saved sign-in, then run OnInit in the test
// process while a hook answers the expected dialogs in the order listed. The return value and
// LiveMainFrame tell whether start-up went through, and the saved sign-in file and the server's
// request log show what it left behind. Preparation comes before OnInit, because start-up meets
// the accounts and faults as they stand then. Some faults are switched on from inside a dialog's
// answer, so that they hit the request which that answer causes.
extern char** environ;

namespace cvtest {
namespace {

constexpr char kVerifyTitle[] = "Verify your email address";

// The cast is unchecked: it holds only while the test program's wxTheApp is a LauncherApp.
cv::LauncherApp& App() { return *static_cast<cv::LauncherApp*>(wxTheApp); }

// A TCP port on 127.0.0.1 that nothing listens on: bound, not listening, and
// held while the object lives, so no other program can be given it meanwhile.
class ClosedPort {
 public:
  // The address is zeroed and its port left at 0, so bind lets the system pick a free port and
  // getsockname reads back which one it was. There is no listen call, so a connection to the port
  // is refused.
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been
  // reused.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  unsigned port() const { return port_; }

 private:
  int fd_;
  unsigned port_ = 0;
};

// Tests only that something has that name, so a folder counts as well as a file.
bool SavedSignInFileExists() { return std::filesystem::exists(cv::LauncherDataFolder() / "saved_login.dat"); }

class StartupTest : public LauncherFixture {
 protected:
  // Start-up against host:port ends after the connection message.
  void ExpectConnectionError(const std::string& host, unsigned port) {
    WriteSettings(host, port);
    // Starts as the opposite of the expected value, so the check below cannot pass unless OnInit
    // really returned false. Other tests here do the same.
    bool result = true;
    // The text is built from the host and port just written to the settings: "localhost" and 40000
    // must give "server at localhost:40000.".
    wxTEST_DIALOG(
        result = App().OnInit(),
        ExpectMessage("Connection error",
                      "Could not reach the Corvessa Vevururovaz server at " + host + ":" +
                          std::to_string(port) +
                          ".\n\nCheck your internet connection, or the server_host setting in launcher.cfg.",
                      wxID_OK, wxICON_ERROR));
    EXPECT_FALSE(result);
    EXPECT_EQ(cv::LiveMainFrame(), nullptr);
  }
};

// Limits short enough for a test on every account-server client made while
// it lives; the generous defaults come back afterwards.
class ShortAccountTimeouts {
 public:
  // The old limits are read in the initialiser, before the body replaces them; the destructor
  // could not put them back otherwise.
  ShortAccountTimeouts() : saved_(cv::ServerClient::DefaultTimeouts()) {
    cv::ServerClient::SetDefaultTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  }
  ~ShortAccountTimeouts() { cv::ServerClient::SetDefaultTimeouts(saved_); }
  // A copy would put the saved limits back when it died, while the first object was still meant to
  // be in force.
  ShortAccountTimeouts(const ShortAccountTimeouts&) = delete;
  ShortAccountTimeouts& operator=(const ShortAccountTimeouts&) = delete;

 private:
  cv::ConnectionTimeouts saved_;
};

// Closing text shared by the tests that give up at the code prompt and at the address prompt.
constexpr char kNotVerifiedText[] =
    "Your email address has not been verified, so the launcher cannot continue.\n\nStart it again when you "
    "have "
    "the code.";

TEST_F(StartupTest, ServerThatAcceptsAndNeverAnswersGivesConnectionError) {
  // Without the short limits, the wait for an answer would last as long as the default ones allow.
  ShortAccountTimeouts limits;
  // Nobody accepts: the system completes the TCP handshake and then nothing
  // ever answers the TLS hello.
  cv::Listener silent;
  // Port 0 lets the system choose, and LocalPort tells which it chose. The listener has to outlive
  // the start-up below, or the connection would be refused instead of left unanswered.
  ASSERT_TRUE(cv::Listen(silent, "127.0.0.1", 0, 4));
  const unsigned port = silent.LocalPort();
  ExpectConnectionError("127.0.0.1", port);
}

struct SignInFailure {
  // Also becomes the end of the generated test's name, so it must be unique among the rows and
  // hold only letters, digits and underscores.
  const char* name;
  const char* control;  // development-server switch for the first attempt, "" for none
  // True answers the first dialog with the create-account button, false with OK.
  bool create;
  const char* user;
  const char* password;
  const char* title;
  const char* text;
};

// Names the row in test listings.
void PrintTo(const SignInFailure& c, std::ostream* os) { *os << c.name; }

// Derives from LauncherFixture directly, so the helper of StartupTest is not available here.
class StartupSignInFailure : public LauncherFixture, public ::testing::WithParamInterface<SignInFailure> {};

// The failed attempt's box carries the exact text; the next attempt, on a
// connection made again where the failure closed it, signs in.
TEST_P(StartupSignInFailure, ShowsTheTextThenTheNextAttemptSignsIn) {
  const SignInFailure& row = GetParam();
  ShortAccountTimeouts limits;
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  // The rows that fail by the server's own refusal, wrong_password and name_taken, have an empty
  // switch and skip this call.
  if (*row.control != '\0') {
    ASSERT_TRUE(server_.Control(row.control)) << row.name;
  }
  bool result = false;
  // For name_taken, the first dialog answers alice and "other" with the create button, the box
  // must say "that user name is taken", and the second dialog signs in with alice and "right".
  // Both attempts happen within one OnInit call.
  wxTEST_DIALOG(result = App().OnInit(),
                ExpectLogin(row.user, row.password, "", false, row.create ? cv::kCreateAccountId : wxID_OK),
                ExpectMessage(row.title, row.text, wxID_OK, wxICON_ERROR),
                ExpectLogin("alice", "right", "", false, wxID_OK));
  EXPECT_TRUE(result) << row.name;
  ASSERT_NE(cv::LiveMainFrame(), nullptr) << row.name;
  // In create_dropped the first attempt uses newbie, so the name shows that the second attempt is
  // the one that opened the window.
  EXPECT_EQ(Utf8(cv::LiveMainFrame()->UserName()), "alice") << row.name;
}

// The suffix comes from the row's name, giving for example
// Failures/StartupSignInFailure.ShowsTheTextThenTheNextAttemptSignsIn/name_taken.
INSTANTIATE_TEST_SUITE_P(
    Failures, StartupSignInFailure,
    ::testing::Values(SignInFailure{"wrong_password", "", false, "alice", "wrong", "Sign in failed",
                                    "wrong user name or password"},
                      SignInFailure{"name_taken", "", true, "alice", "other", "Could not create that account",
                                    "that user name is taken"},
                      SignInFailure{"sign_in_dropped", "drop_next op=20", false, "alice", "right",
                                    "Sign in failed", "connection error"},
                      SignInFailure{"sign_in_unanswered", "hang_next op=20", false, "alice", "right",
                                    "Sign in failed", "connection error"},
                      SignInFailure{"create_dropped", "drop_next op=22", true, "newbie", "pw",
                                    "Could not create that account", "connection error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, RememberMeWarnsWhenThePasswordCannotBeSaved) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  // A folder where the file goes, made once the saved sign-in has been
  // looked for: the sign-in cannot be saved.
  bool result = false;
  // The folder is made by the dialog's own callback. Made earlier, it would already be there when
  // start-up looks for a saved sign-in.
  wxTEST_DIALOG(
      result = App().OnInit(),
      ExpectLogin("alice", "right", "", true, wxID_OK, nullptr,
                  [] { std::filesystem::create_directories(cv::LauncherDataFolder() / "saved_login.dat"); }),
      ExpectMessage("Remember me",
                    "Signed in, but your password could not be saved on this computer. You will be asked "
                    "for it again next time.",
                    wxID_OK, wxICON_WARNING));
  // Failing to save the password is only a warning: start-up still succeeds, with the user signed
  // in.
  EXPECT_TRUE(result);
  ASSERT_NE(cv::LiveMainFrame(), nullptr);
  EXPECT_EQ(Utf8(cv::LiveMainFrame()->UserName()), "alice");
}

TEST_F(StartupTest, WrongCodeShowsTheServersTextThenTheRightCodeVerifies) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("cody", "pw", "cody@example.org", false));
  bool result = false;
  // The right code is fetched by a function, run when the second prompt appears. A plain argument
  // would be evaluated before OnInit had signed in and a code had been sent.
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("cody", "pw", "", false, wxID_OK),
                ExpectTextEntry(kVerifyTitle, "sent to cody@example.org", "not-the-code", wxID_OK),
                ExpectMessage(kVerifyTitle, "that code is not right", wxID_OK, wxICON_ERROR),
                ExpectTextEntry(kVerifyTitle, "sent to cody@example.org",
                                [this] { return wxString::FromUTF8(server_.LastVerificationCode("cody")); }),
                ExpectMessage(kVerifyTitle, "Your email address is verified.", wxID_OK, wxICON_INFORMATION));
  EXPECT_TRUE(result);
  EXPECT_NE(cv::LiveMainFrame(), nullptr);
}

TEST_F(StartupTest, UnansweredCodeAndResendSayTheServerCouldNotBeReached) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("cody", "pw", "cody@example.org", false));
  // Each switch drops the request and its repetition after the resume.
  bool result = true;
  // The first answer is a code whose request gets no reply; the second is empty, which asks for a
  // new code, and that request gets none either. Neither failure ends start-up: the prompt returns
  // after both, until Cancel closes it.
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("cody", "pw", "", false, wxID_OK),
                ExpectTextEntry(kVerifyTitle, "sent to cody@example.org",
                                [this] {
                                  // Set while the prompt is open, so it meets the request sent for
                                  // the code returned on the next line and not an earlier one.
                                  EXPECT_TRUE(server_.Control("drop_next 2 op=56"));
                                  return wxString("123456");
                                }),
                ExpectMessage(kVerifyTitle, "could not reach the server", wxID_OK, wxICON_ERROR),
                ExpectTextEntry(kVerifyTitle, "sent to cody@example.org",
                                [this] {
                                  // The two drops set at the previous prompt have been used up by
                                  // then, so this prompt sets its own.
                                  EXPECT_TRUE(server_.Control("drop_next 2 op=54"));
                                  return wxString();
                                }),
                ExpectMessage(kVerifyTitle, "Could not reach the server to ask for a new code.", wxID_OK,
                              wxICON_INFORMATION),
                ExpectTextEntry(kVerifyTitle, "sent to cody@example.org", "", wxID_CANCEL),
                ExpectMessage("Verification needed", kNotVerifiedText, wxID_OK, wxICON_INFORMATION));
  EXPECT_FALSE(result);
  EXPECT_EQ(cv::LiveMainFrame(), nullptr);
}

TEST_F(StartupTest, RefusedAndUnansweredAddressesSayWhyAndAskAgain) {
  ASSERT_TRUE(StartServer());
  const char kAddressTitle[] = "Add your email address";
  bool result = true;
  // The account is created by the first dialog, so later failures bring back only the address
  // prompt, not the sign-in. A refused address shows the server's reason, an unanswered one says
  // the server could not be reached, and Cancel leads to the closing message.
  wxTEST_DIALOG(
      result = App().OnInit(), ExpectLogin("newbie", "pw", "", false, cv::kCreateAccountId),
      ExpectTextEntry(kAddressTitle, "There is no email address on newbie.", "not-an-address", wxID_OK),
      ExpectMessage(kAddressTitle, "that email address is not valid", wxID_OK, wxICON_ERROR),
      ExpectTextEntry(kAddressTitle, "There is no email address on newbie.",
                      [this] {
                        EXPECT_TRUE(server_.Control("drop_next 2 op=28"));
                        return wxString("newbie@example.org");
                      }),
      ExpectMessage(kAddressTitle, "could not reach the server", wxID_OK, wxICON_ERROR),
      ExpectTextEntry(kAddressTitle, "There is no email address on newbie.", "", wxID_CANCEL),
      ExpectMessage("Verification needed", kNotVerifiedText, wxID_OK, wxICON_INFORMATION));
  EXPECT_FALSE(result);
}

TEST_F(StartupTest, NoServerGivesConnectionErrorNamingHostAndPort) {
  // Held until the test ends, so the port stays free of listeners during start-up. Refusal comes
  // at once, so no short limits are needed.
  const ClosedPort closed;
  ExpectConnectionError("localhost", closed.port());
}

TEST_F(StartupTest, AbandonedSignInEndsWithoutMessage) {
  ASSERT_TRUE(StartServer());
  bool result = true;
  // Only the login dialog is listed, and the hook reports a dialog it was not told of as a
  // failure, so a message after Cancel would fail the test.
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("", "", "", true, wxID_CANCEL));
  EXPECT_FALSE(result);
}

TEST_F(StartupTest, BlankUserNameOrPasswordAsksForBoth) {
  ASSERT_TRUE(StartServer());
  struct Row {
    const char* user;
    const char* password;
  };
  // Three blanks count as no user name, the same as the empty string. In these rounds the warning
  // is followed by the login dialog again, and Cancel ends the start-up.
  for (const Row& row : {Row{"   ", "secret"}, Row{"", "secret"}, Row{"alice", ""}}) {
    SCOPED_TRACE(std::string("user '") + row.user + "' password '" + row.password + "'");
    bool result = true;
    wxTEST_DIALOG(result = App().OnInit(), ExpectLogin(row.user, row.password, "", true, wxID_OK),
                  ExpectMessage("Sign in", "Enter both a username and a password.", wxID_OK, wxICON_WARNING),
                  ExpectLogin("", "", "", true, wxID_CANCEL));
    EXPECT_FALSE(result);
  }
  // The dialogs alone would not show whether a sign-in was tried, so the server's log is searched.
  // A request without an opcode reads as 0.
  for (const auto& request : server_.ReceivedRequests()) {
    EXPECT_NE(request.value("opcode", 0), cv::Wire(cv::Op::Login))
        << "nothing may be sent for an empty field";
  }
}

TEST_F(StartupTest, WrongPasswordShowsServerTextAndAsksAgain) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  bool result = true;
  // The star accepts whatever text the box has; the exact words are checked by the wrong_password
  // row above. Here the second dialog is cancelled, which must end start-up.
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("alice", "wrong", "", true, wxID_OK),
                ExpectMessage("Sign in failed", "*", wxID_OK, wxICON_ERROR),
                ExpectLogin("", "", "", true, wxID_CANCEL));
  EXPECT_FALSE(result);
}

TEST_F(StartupTest, FailingSavedSignInIsDeletedAndNameFilledIn) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  std::string error;
  // The saved password differs from the account's, so the automatic sign-in is refused and the
  // dialog has to open.
  ASSERT_TRUE(cv::SaveSignIn("alice", "no-longer-right", &error)) << error;
  ASSERT_TRUE(SavedSignInFileExists());

  SeenLogin seen;
  bool result = true;
  // The dialog comes first in the list, so the refusal is not announced by a box. What the dialog
  // showed on opening is written to seen, which must outlive the call.
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("", "", "", true, wxID_CANCEL, &seen));
  EXPECT_FALSE(result);
  EXPECT_EQ(Utf8(seen.userNameAtOpen), "alice");
  EXPECT_TRUE(seen.focusInPassword);
  EXPECT_TRUE(seen.rememberTickedAtOpen);
  // The refusal removes the file, not Cancel: the next test cancels the same dialog and the file
  // stays.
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
    // Declared inside the loop, so a name recorded in one round cannot satisfy the check of the
    // next.
    SeenLogin seen;
    bool result = true;
    wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("", "", "", true, wxID_CANCEL, &seen));
    EXPECT_FALSE(result);
    EXPECT_EQ(Utf8(seen.userNameAtOpen), "alice");
    EXPECT_TRUE(SavedSignInFileExists());
  }
  // Clears the faults so that the last start meets a server that answers. That start runs without
  // a dialog hook, as the saved sign-in should need no input.
  ASSERT_TRUE(server_.Control("reset"));
  EXPECT_TRUE(App().OnInit()) << "the kept sign-in works once the server answers";
  ASSERT_NE(cv::LiveMainFrame(), nullptr);
  EXPECT_EQ(Utf8(cv::LiveMainFrame()->UserName()), "alice");
}

TEST_F(StartupTest, NotVerifiedEndsAfterMessage) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("vera", "pw", "vera@example.org", false));
  bool result = true;
  // The password is right, so sign-in itself succeeds; what stops start-up is the missing
  // verification once the prompt is cancelled.
  wxTEST_DIALOG(
      result = App().OnInit(), ExpectLogin("vera", "pw", "", false, wxID_OK),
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
  wxTEST_DIALOG(
      result = App().OnInit(), ExpectLogin("newbie", "pw", "", false, cv::kCreateAccountId),
      ExpectTextEntry("Add your email address", "There is no email address on newbie.", "", wxID_CANCEL),
      ExpectMessage("Verification needed", "*", wxID_OK, wxICON_INFORMATION));
  EXPECT_FALSE(result);
  bool created = false;
  for (const auto& request : server_.ReceivedRequests()) {
    // Once true it stays true, so one matching request anywhere in the log is enough. It shows
    // that the account was made although start-up then ended without an address.
    created = created || request.value("opcode", 0) == cv::Wire(cv::Op::CreateAccount);
  }
  EXPECT_TRUE(created);
}

TEST_F(StartupTest, EmptyCodeAsksForAnotherThenRightCodeOpensMainWindow) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("cody", "pw", "cody@example.org", false));
  bool result = false;
  // Two blanks count as an empty code and ask for another. The right code is then given with a
  // blank on either side and must still be accepted, so the blanks around an answer are ignored.
  wxTEST_DIALOG(result = App().OnInit(), ExpectLogin("cody", "pw", "", true, wxID_OK),
                ExpectTextEntry(kVerifyTitle, "sent to cody@example.org", "  ", wxID_OK),
                ExpectMessage(kVerifyTitle, "Another code has been sent. It can take a minute to arrive.",
                              wxID_OK, wxICON_INFORMATION),
                ExpectTextEntry(
                    kVerifyTitle, "sent to cody@example.org",
                    [this] { return wxString::FromUTF8(" " + server_.LastVerificationCode("cody") + " "); }),
                ExpectMessage(kVerifyTitle, "Your email address is verified.", wxID_OK, wxICON_INFORMATION));
  EXPECT_TRUE(result);
  ASSERT_NE(cv::LiveMainFrame(), nullptr);
  EXPECT_TRUE(cv::LiveMainFrame()->IsShown());
  EXPECT_EQ(Utf8(cv::LiveMainFrame()->GetTitle()), "Corvessa Vevururovaz Launcher");
  int resends = 0;
  for (const auto& request : server_.ReceivedRequests()) {
    resends += request.value("opcode", 0) == cv::Wire(cv::Op::ResendVerificationCode) ? 1 : 0;
  }
  // The blank answer accounts for one request; the other is for the code that the first prompt
  // already says was sent.
  EXPECT_EQ(resends, 2);
  // The box was ticked at sign-in, so the name must have been saved even though verification came
  // in between.
  auto saved = cv::LoadSavedSignIn();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->first, "cody");
}

TEST_F(StartupTest, SavedSignInOpensMainWindowWithoutDialogs) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  ASSERT_TRUE(cv::SaveSignIn("alice", "right"));
  // Called without a dialog hook: the stored name and password match the account, so nothing
  // should be asked.
  EXPECT_TRUE(App().OnInit());
  ASSERT_NE(cv::LiveMainFrame(), nullptr);
  EXPECT_EQ(Utf8(cv::LiveMainFrame()->UserName()), "alice");
}

TEST_F(StartupTest, UntickedRememberMeDeletesEarlierSavedSignIn) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(server_.CreateAccount("alice", "right", "alice@example.org", true));
  // "stale" is not the account's password. With the right one, start-up would sign in by itself
  // and show no dialog in which to leave the box unticked.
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
  // The port has to be in network byte order: 30001 is 0x7531, and without htons a little-endian
  // machine would bind 0x3175, which is 12661.
  addr.sin_port = htons(30001);
  // Address reuse as the service has it, so that a connection of an earlier
  // test still closing on the port does not keep the blocker from listening.
  // Another program may hold the port already; taken is taken.
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Binding alone is not enough: on Linux two sockets that both allow address reuse can share a
  // port until one of them listens, so the service could still start.
  if (bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ASSERT_EQ(listen(blocker, 1), 0);
  } else {
    // Only a port already in use serves the test as well as the blocker does; another bind error
    // means the setup failed.
    ASSERT_EQ(errno, EADDRINUSE);
  }
  bool result = true;
  // The login dialog comes before the error, so the service is started only after a successful
  // sign-in. The blocker is closed after this call, since the port must stay taken throughout it.
  wxTEST_DIALOG(
      result = App().OnInit(), ExpectLogin("alice", "right", "", false, wxID_OK),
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
