#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cctype>

#include "install/sha256.h"
#include "install/test_http_server.h"
#include "install/update_publisher.h"
#include "platform/folders.h"
#include "social_fixture.h"
#include "storage/user_files.h"
#include "support/tls_peers.h"
#include "ui/self_update.h"

namespace cvtest {
namespace {

// The versions are part of the text, so a test offering anything but 0.42 has to spell out its own
// question.
const char kQuestionFor042[] =
    "Launcher 0.42 is available; this is 0.41.\n\n"
    "The update downloads and runs its installer, which closes this launcher.\n"
    "Any game already running keeps running.\n\nUpdate now?";

namespace fs = std::filesystem;

// Opens no window itself: the window starts its quiet check while it is built, so each derived
// test decides what is published or configured before that moment.
class UpdateFixture : public SocialTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartSocialServer());
    // The update's private folders go into a run-time folder of this test.
    runtime_ = root_.path() / "run";
    fs::create_directories(runtime_);
    // create_directories leaves the mode to the umask; replacing it gives exactly 0700, the
    // owner-only mode a run-time folder has to have.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    // Held in a member rather than a local, so the variable stays set after SetUp returns and
    // through the test body.
    runtimeEnv_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_.string());
    base_ = server_.httpBase() + "/games";
    record_ = root_.path() / "installer-arguments.txt";
  }

  // The text is the version, optionally a space and the installer's SHA-256 in hex, and a newline,
  // as in "0.42 <64 digits>\n". It goes into the folder that StartSocialServer created, which is
  // reached under base_.
  void PublishVersion(const std::string& text) {
    ASSERT_TRUE(WriteFileText(FilesDir() / "games" / "launcher_version.txt", text));
  }
  // A stand-in installer: a script that writes its arguments to a file.
  std::string PublishInstaller(const std::string& content = "") {
    // Gives the checksum of the published file, ready to be put into the version text. The check
    // below is an EXPECT because ASSERT cannot be used in a function that returns a value.
    const std::string sum = PublishStandInInstaller(FilesDir() / "games", record_, content);
    EXPECT_FALSE(sum.empty());
    return sum;
  }
  // The update folders in the run-time folder.
  std::vector<fs::path> UpdateFolders() const { return cvtest::UpdateFolders(runtime_); }
  // Gives an empty path unless there is exactly one update folder, so a leftover folder is not
  // mistaken for the one that ran.
  fs::path InstallerCopy() const {
    const std::vector<fs::path> folders = UpdateFolders();
    return folders.size() == 1 ? folders.front() / kInstallerName : fs::path();
  }

  fs::path runtime_;
  std::unique_ptr<ScopedEnv> runtimeEnv_;
  std::string base_;
  fs::path record_;
};

class SelfUpdateTest : public UpdateFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(UpdateFixture::SetUp());
    OpenMainFrame("alice", "alice-pass");
    // The window's own quiet check (nothing is published yet) has to be over
    // before a test publishes anything.
    ASSERT_TRUE(PumpUntil([&] { return frame_ && frame_->QuietUpdateCheckDone(); }, 20s));
  }

  // Runs an interactive check against `base` that is offered 0.42 and
  // answers Yes, then expects the installer to run with `scope` and the
  // window to close.
  void ExpectInstallerRuns(const std::string& scope, const std::string& base,
                           const std::string& versionText) {
    PublishVersion(versionText);
    wxTEST_DIALOG(cv::CheckForLauncherUpdateAt(*frame_, base, true),
                  ExpectMessage("Launcher update", kQuestionFor042, wxID_YES, wxICON_QUESTION));
    // The installer is a process of its own and may still be working when the check returns.
    // Waiting for content, not mere existence, avoids reading a file that was created but not yet
    // written.
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(record_).size() > 0; }, 10s))
        << "the installer did not run";
    // One argument per line, so this checks their order and that there are exactly three.
    EXPECT_EQ(ReadFileText(record_), "/SILENT\n" + scope + "\n/NORESTART\n");
    // frame_ is a weak reference that turns null once the window is destroyed, which takes further
    // event handling after the check returns.
    EXPECT_TRUE(PumpUntil([&] { return !frame_; }, 5s)) << "the window was not closed";
    // The version copy is gone; the started installer stays, in a folder of
    // its own that only this user may enter.
    ASSERT_NO_FATAL_FAILURE(ExpectOnlyThePrivateInstallerCopy(runtime_));
  }
  // The installer is published while the argument is being built, so it is in place before the
  // version file announces it.
  void ExpectInstallerRuns(const std::string& scope) {
    ExpectInstallerRuns(scope, base_, "0.42 " + PublishInstaller() + "\n");
  }
};

TEST_F(SelfUpdateTest, SameVersionIsReportedOnlyWhenInteractive) {
  // The second text starts with a UTF-8 byte order mark. Its literal is split because a hex escape
  // takes in every hex digit that follows: joined up, \xBF would run on into the 0 of 0.41.
  for (const std::string text : {"0.41\n",
                                 "\xEF\xBB\xBF"
                                 "0.41\n"}) {
    PublishVersion(text);
    // A marker text: if it is still there after the quiet check, that check reported nothing.
    frame_->SetStatus("before");
    frame_->CheckForLauncherUpdate(false);  // any dialog would fail the test
    // The window's own quiet check finishes later, through the event loop, so it has to be pumped.
    // The interactive one below has set its status by the time it returns.
    ASSERT_TRUE(PumpUntil([&] { return frame_->QuietUpdateCheckDone(); }, 20s));
    EXPECT_EQ(Status(), "before") << ::testing::PrintToString(text);
    frame_->CheckForLauncherUpdate(true);
    EXPECT_EQ(Status(), "The launcher is up to date (0.41).") << ::testing::PrintToString(text);
    EXPECT_TRUE(UpdateFolders().empty()) << "the version copy outlived the check";
  }
}

TEST_F(SelfUpdateTest, EmptyVersionFileIsReportedOnlyWhenInteractive) {
  // Whitespace alone counts as an empty file.
  PublishVersion(" \n");
  frame_->SetStatus("before");
  cv::CheckForLauncherUpdateAt(*frame_, base_, false);
  EXPECT_EQ(Status(), "before");
  cv::CheckForLauncherUpdateAt(*frame_, base_, true);
  EXPECT_EQ(Status(), "Could not read the launcher version.");
  EXPECT_TRUE(UpdateFolders().empty());
}

TEST_F(SelfUpdateTest, UnreachableServerIsSilentWhenQuiet) {
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // instead of running into a timeout.
  const std::string dead = "http://127.0.0.1:1/games";
  frame_->SetStatus("before");
  cv::CheckForLauncherUpdateAt(*frame_, dead, false);
  EXPECT_EQ(Status(), "before");
  cv::CheckForLauncherUpdateAt(*frame_, dead, true);
  // rfind with position 0 can only match at the start, so a result of 0 means the status begins
  // with this text.
  EXPECT_EQ(Status().rfind("Could not check for a launcher update: ", 0), 0u) << Status();
  EXPECT_EQ(Status().find('\n'), std::string::npos) << "only the first line of the error";
  EXPECT_TRUE(UpdateFolders().empty());
}

// The offer depends on the versions being different, not on which is higher: 0.40 is offered to
// 0.41.
TEST_F(SelfUpdateTest, OlderVersionIsOfferedTooAndNoLeavesEverythingAlone) {
  PublishVersion("0.40 " + PublishInstaller() + "\n");
  // The check is a quiet one, yet it still asks: quiet suppresses reports, not the offer of an
  // update.
  wxTEST_DIALOG(cv::CheckForLauncherUpdateAt(*frame_, base_, false),
                ExpectMessage("Launcher update",
                              "Launcher 0.40 is available; this is 0.41.\n\n"
                              "The update downloads and runs its installer, which closes this launcher.\n"
                              "Any game already running keeps running.\n\nUpdate now?",
                              wxID_NO, wxICON_QUESTION));
  EXPECT_TRUE(UpdateFolders().empty());
  EXPECT_TRUE(frame_);
}

TEST_F(SelfUpdateTest, MatchingChecksumRunsThePerUserInstallerWhenInstalledUnderTheDataFolder) {
  // Moves the data folder to the parent of the running program's folder, so the test program
  // counts as installed beneath it and the per-user scope is chosen.
  ScopedEnv dataHome("XDG_DATA_HOME", cv::platform::ProgramFolder().parent_path().string());
  ExpectInstallerRuns("/CURRENTUSER");
}

// The data folder keeps the fixture's setting, which does not contain the test program, so the
// scope falls to all users.
TEST_F(SelfUpdateTest, MatchingChecksumRunsTheAllUsersInstallerWhenInstalledElsewhere) {
  ExpectInstallerRuns("/ALLUSERS");
}

// Another account of the machine prepared the fixed names of the shared
// temporary folder: a link from the version copy's name to a file of the
// player's, and its own program (world-writable, so it could swap the bytes
// after any check) at the installer copy's name; a link where a stale update
// folder would be. None of it is used, followed or changed.
TEST_F(SelfUpdateTest, FilesPlantedInTheSharedTemporaryFolderAreNeverUsed) {
  const fs::path victim = home_ / "precious.txt";
  ASSERT_TRUE(WriteFileText(victim, "precious"));
  fs::create_symlink(victim, TmpDir() / "cv_launcher_version.txt");
  const fs::path planted = TmpDir() / kInstallerName;
  // Created only if the planted program is run; it is separate from record_, which the published
  // installer writes.
  const fs::path plantedRan = root_.path() / "planted-ran";
  const std::string plantedText = "#!/bin/sh\necho \"$@\" > '" + plantedRan.string() + "'\n";
  ASSERT_TRUE(WriteFileText(planted, plantedText));
  // Giving a file to another user needs root rights, so without them the test stops here.
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  fs::permissions(planted, fs::perms::all, fs::perm_options::replace);
  const fs::path kept = home_ / "kept";
  fs::create_directories(kept);
  ASSERT_TRUE(WriteFileText(kept / "file", "mine"));
  fs::create_symlink(kept, runtime_ / "cv-launcher-update-planted");

  ExpectInstallerRuns("/ALLUSERS");

  EXPECT_EQ(ReadFileText(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(TmpDir() / "cv_launcher_version.txt"));
  EXPECT_EQ(ReadFileText(planted), plantedText);
  EXPECT_FALSE(fs::exists(plantedRan)) << "the other account's program ran";
  EXPECT_EQ(ReadFileText(kept / "file"), "mine") << "a planted link was followed";

  // The copy that ran cannot be reached by another account at all.
  const fs::path installer = InstallerCopy();
  // The three attempts are to overwrite the installer, create a file beside it and list its
  // folder. Joined by ||, they yield status 0 as soon as one succeeds, so a non-zero status means
  // that all three failed.
  const std::string attempt = "printf evil > '" + installer.string() + "' || printf evil > '" +
                              (installer.parent_path() / "x").string() + "' || ls '" +
                              installer.parent_path().string() + "'";
  EXPECT_NE(RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", attempt},
                       root_.path() / "attempt.log"),
            0)
      << ReadFileText(root_.path() / "attempt.log");
  EXPECT_NE(ReadFileText(installer).find("printf"), std::string::npos) << "the installer copy was changed";
  EXPECT_FALSE(fs::exists(installer.parent_path() / "x"));
}

TEST_F(SelfUpdateTest, ChecksumMismatchDeletesTheCopyAndRunsNothing) {
  PublishInstaller();
  // 64 hex digits have the form of a real SHA-256, so the update is offered and downloaded, and
  // fails only when the sums are compared.
  PublishVersion("0.42 " + std::string(64, 'a') + "\n");
  wxTEST_DIALOG(
      cv::CheckForLauncherUpdateAt(*frame_, base_, true),
      ExpectMessage("Launcher update", kQuestionFor042, wxID_YES),
      ExpectMessage("Launcher update", "The downloaded update did not match its checksum, so it was not run.",
                    wxID_OK, wxICON_ERROR));
  EXPECT_TRUE(UpdateFolders().empty());
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(frame_);
}

TEST_F(SelfUpdateTest, UpperCaseChecksumNeverMatches) {
  // The digits are the right ones, in the other case: the comparison is exact, and the published
  // sum has to be in lower case.
  PublishVersion("0.42 " + cvtest::AsciiUpper(PublishInstaller()) + "\n");
  wxTEST_DIALOG(
      cv::CheckForLauncherUpdateAt(*frame_, base_, true),
      ExpectMessage("Launcher update", kQuestionFor042, wxID_YES),
      ExpectMessage("Launcher update", "The downloaded update did not match its checksum, so it was not run.",
                    wxID_OK));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(SelfUpdateTest, NoChecksumOverPlainHttpIsNotOfferedAndSaysWhyWhenInteractive) {
  // The installer really is there to fetch, so its absence from the server's log below shows a
  // decision and not a missing file.
  PublishInstaller();
  PublishVersion("0.42\n");
  frame_->SetStatus("before");
  cv::CheckForLauncherUpdateAt(*frame_, base_, false);  // any dialog would fail the test
  EXPECT_EQ(Status(), "before");
  cv::CheckForLauncherUpdateAt(*frame_, base_, true);
  EXPECT_EQ(
      Status(),
      "Launcher 0.42 is available, but it is published over plain HTTP without a checksum, so it cannot be "
      "verified and is not offered.");
  EXPECT_EQ(ReadFileText(server_.logFile()).find(kInstallerName), std::string::npos)
      << "the installer was fetched";
  EXPECT_TRUE(UpdateFolders().empty());
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(frame_);
}

TEST_F(SelfUpdateTest, NoChecksumOverVerifiedHttpsRunsTheInstaller) {
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(MakeTestCertificates(root_.path() / "certs", &certs, &error)) << error;
  fs::create_directories(root_.path() / "https-state");
  // Serves the same folder as the plain server, so what PublishInstaller writes is reachable over
  // both.
  TestHttpServer https(FilesDir(), root_.path() / "https-state", certs.serverPem, certs.serverKey);
  ASSERT_TRUE(https.ready());
  // Makes the test's own certificate authority the trusted one; it must be in place before the
  // check connects.
  ScopedEnv trust("SSL_CERT_FILE", certs.caPem);
  PublishInstaller();
  // The version text has no checksum, which over plain HTTP would prevent the offer; here the
  // verified connection takes its place.
  ExpectInstallerRuns("/ALLUSERS", https.base() + "/games", "0.42\n");
}

TEST_F(SelfUpdateTest, InstallerThatCannotStartIsReportedAndTheLauncherStaysOpen) {
  // The content has neither a #! line nor a program header, so the system refuses to execute it.
  // Its checksum is correct, which takes the update past verification to the start itself.
  PublishVersion("0.42 " + PublishInstaller("this is no program\n") + "\n");
  frame_->SetStatus("before");
  wxTEST_DIALOG(
      cv::CheckForLauncherUpdateAt(*frame_, base_, true),
      ExpectMessage("Launcher update", kQuestionFor042, wxID_YES),
      ExpectMessage("Launcher update",
                    "The update's installer could not be started, so the launcher was not updated.\n\n"
                    "Exec format error",
                    wxID_OK, wxICON_ERROR));
  EXPECT_TRUE(UpdateFolders().empty());
  ASSERT_TRUE(frame_);
  // Destroying a top-level window only marks it for later deletion, so a frame_ that is still set
  // does not prove the launcher stays open.
  EXPECT_FALSE(frame_->IsBeingDeleted()) << "the launcher was closed";
  EXPECT_TRUE(frame_->IsShown());
}

TEST_F(SelfUpdateTest, MissingInstallerReportsTheDownloadError) {
  // A checksum is announced but no installer is published, so the question appears and the
  // download after it fails.
  PublishVersion("0.42 " + std::string(64, 'a') + "\n");
  wxTEST_DIALOG(
      cv::CheckForLauncherUpdateAt(*frame_, base_, true),
      ExpectMessage("Launcher update", kQuestionFor042, wxID_YES),
      ExpectMessage("Launcher update", "The update could not be downloaded.\n\n*", wxID_OK, wxICON_ERROR));
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(UpdateFolders().empty());
}

// The check the window starts while it is built.
class QuietUpdateCheckTest : public UpdateFixture {};

TEST_F(QuietUpdateCheckTest, ASilentWebServerDoesNotKeepTheWindowFromAppearing) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  const fs::path folder = cv::LauncherDataFolder();
  // Written before the window opens, since the check starts while it is built. Only games_url
  // points to the silent listener; signing in still uses the real server.
  ASSERT_TRUE(WriteFileText(folder / "launcher.cfg",
                            "server_host=localhost\nserver_port=" + std::to_string(server_.port()) +
                                "\ngames_url=http://127.0.0.1:" + std::to_string(silent.port()) +
                                "/games\n"));
  OpenMainFrame("alice", "alice-pass");
  ASSERT_TRUE(frame_);
  EXPECT_TRUE(frame_->IsShown());
  EXPECT_TRUE(PumpUntil([&] { return silent.anyConnection(); }, 10s)) << "the check never asked";
  // The listener has its connection by now, so the check has started and is waiting for an answer
  // while the window is already usable.
  EXPECT_FALSE(frame_->QuietUpdateCheckDone());
  EXPECT_EQ(Status(), "Ready.");
  // Closing the window ends the waiting check too.
  CloseFrame();
  EXPECT_FALSE(frame_);
}

TEST_F(QuietUpdateCheckTest, AnUpdateIsOfferedOnceTheWindowIsUp) {
  // Published before the window exists, so that its own start-up check finds the update.
  PublishVersion("0.42 " + PublishInstaller() + "\n");
  bool shownBeforeQuestion = false;
  // The pumping belongs inside the tested block: the question comes up while events are handled,
  // after OpenMainFrame may already have returned.
  wxTEST_DIALOG(
      {
        OpenMainFrame("alice", "alice-pass");
        EXPECT_TRUE(PumpUntil([&] { return frame_->QuietUpdateCheckDone(); }, 20s));
      },
      ExpectMessage("Launcher update", kQuestionFor042, wxID_NO, wxICON_QUESTION,
                    [&] { shownBeforeQuestion = frame_ && frame_->IsShown(); }));
  // Recorded at the moment the question appeared; looking at the window only now would not show
  // which came first.
  EXPECT_TRUE(shownBeforeQuestion);
  EXPECT_TRUE(UpdateFolders().empty());
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace cvtest
