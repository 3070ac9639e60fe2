#include <sys/stat.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cctype>

#include "install/sha256.h"
#include "platform/folders.h"
#include "social_fixture.h"
#include "ui/self_update.h"

namespace cvtest {
namespace {

const char kQuestionFor042[] =
    "Launcher 0.42 is available; this is 0.41.\n\n"
    "The update downloads and runs its installer, which closes this launcher.\n"
    "Any game already running keeps running.\n\nUpdate now?";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(IsPerUserInstall, ComparesTheProgramFolderWithTheDataFolderInLowerCase) {
  const std::filesystem::path program = cv::platform::ProgramFolder();
  ASSERT_FALSE(program.empty());
  TempDir elsewhere;
  struct Row {
    std::optional<std::string> dataHome;
    std::optional<std::string> home;
    bool perUser;
  } rows[] = {
      {program.parent_path().string(), std::nullopt, true},
      {program.parent_path().string() + "/", std::nullopt, true},
      {Upper(program.parent_path().string()), std::nullopt, true},
      {program.string(), std::nullopt, false},  // the folder itself is not below itself
      {elsewhere.str(), std::nullopt, false},
      // Unset: ~/.local/share.
      {std::nullopt, (elsewhere.path() / "h").string(), false},
  };
  for (const Row& row : rows) {
    std::optional<ScopedEnv> dataHome;
    std::optional<ScopedEnv> home;
    if (row.dataHome) {
      dataHome.emplace("XDG_DATA_HOME", *row.dataHome);
    } else {
      dataHome.emplace("XDG_DATA_HOME", "");
      unsetenv("XDG_DATA_HOME");
    }
    if (row.home) home.emplace("HOME", *row.home);
    EXPECT_EQ(cv::MainFrame::IsPerUserInstall(), row.perUser)
        << "XDG_DATA_HOME=" << row.dataHome.value_or("(unset)") << " program in " << program;
  }
}

class SelfUpdateTest : public SocialTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartSocialServer());
    OpenMainFrame("alice", "alice-pass");
    base_ = server_.httpBase() + "/games";
    record_ = root_.path() / "installer-arguments.txt";
  }

  void PublishVersion(const std::string& text) {
    ASSERT_TRUE(WriteFileText(FilesDir() / "games" / "launcher_version.txt", text));
  }
  // A stand-in installer: a script that writes its arguments to a file.
  std::string PublishInstaller() {
    const auto file = FilesDir() / "games" / "corvessa-vevururovaz-launcher-setup.exe";
    EXPECT_TRUE(WriteFileText(file, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_.string() + "'\n"));
    return cv::Sha256File(file.string());
  }
  std::filesystem::path InstallerCopy() const { return TmpDir() / "corvessa-vevururovaz-launcher-setup.exe"; }

  // Runs an interactive check that is offered 0.42 and answers Yes, then
  // expects the installer to run with `scope` and the window to close.
  void ExpectInstallerRuns(const std::string& scope) {
    PublishVersion("0.42 " + PublishInstaller() + "\n");
    wxTEST_DIALOG(cv::CheckForLauncherUpdateAt(*frame_, base_, true),
                  ExpectMessage("Launcher update", kQuestionFor042, wxID_YES, wxICON_QUESTION));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(record_).size() > 0; }, 10s)) << "the installer did not run";
    EXPECT_EQ(ReadFileText(record_), "/SILENT\n" + scope + "\n/NORESTART\n");
    EXPECT_TRUE(PumpUntil([&] { return !frame_; }, 5s)) << "the window was not closed";
    EXPECT_FALSE(std::filesystem::exists(TmpDir() / "cv_launcher_version.txt"));
  }

  std::string base_;
  std::filesystem::path record_;
};

TEST_F(SelfUpdateTest, SameVersionIsReportedOnlyWhenInteractive) {
  for (const std::string text : {"0.41\n", "\xEF\xBB\xBF" "0.41\n"}) {
    PublishVersion(text);
    frame_->SetStatus("before");
    frame_->CheckForLauncherUpdate(false);  // any dialog would fail the test
    EXPECT_EQ(Status(), "before") << ::testing::PrintToString(text);
    frame_->CheckForLauncherUpdate(true);
    EXPECT_EQ(Status(), "The launcher is up to date (0.41).") << ::testing::PrintToString(text);
    EXPECT_FALSE(std::filesystem::exists(TmpDir() / "cv_launcher_version.txt"));
  }
}

TEST_F(SelfUpdateTest, EmptyVersionFileIsReportedOnlyWhenInteractive) {
  PublishVersion(" \n");
  frame_->SetStatus("before");
  cv::CheckForLauncherUpdateAt(*frame_, base_, false);
  EXPECT_EQ(Status(), "before");
  cv::CheckForLauncherUpdateAt(*frame_, base_, true);
  EXPECT_EQ(Status(), "Could not read the launcher version.");
}

TEST_F(SelfUpdateTest, UnreachableServerIsSilentWhenQuiet) {
  const std::string dead = "http://127.0.0.1:1/games";
  frame_->SetStatus("before");
  cv::CheckForLauncherUpdateAt(*frame_, dead, false);
  EXPECT_EQ(Status(), "before");
  cv::CheckForLauncherUpdateAt(*frame_, dead, true);
  EXPECT_EQ(Status().rfind("Could not check for a launcher update: ", 0), 0u) << Status();
  EXPECT_EQ(Status().find('\n'), std::string::npos) << "only the first line of the error";
}

TEST_F(SelfUpdateTest, OlderVersionIsOfferedTooAndNoLeavesEverythingAlone) {
  PublishVersion("0.40\n");
  PublishInstaller();
  wxTEST_DIALOG(cv::CheckForLauncherUpdateAt(*frame_, base_, false),
                ExpectMessage("Launcher update",
                                 "Launcher 0.40 is available; this is 0.41.\n\n"
                                 "The update downloads and runs its installer, which closes this launcher.\n"
                                 "Any game already running keeps running.\n\nUpdate now?",
                                 wxID_NO, wxICON_QUESTION));
  EXPECT_FALSE(std::filesystem::exists(InstallerCopy()));
  EXPECT_TRUE(frame_);
}

TEST_F(SelfUpdateTest, MatchingChecksumRunsThePerUserInstallerWhenInstalledUnderTheDataFolder) {
  ScopedEnv dataHome("XDG_DATA_HOME", cv::platform::ProgramFolder().parent_path().string());
  ExpectInstallerRuns("/CURRENTUSER");
  EXPECT_TRUE(std::filesystem::exists(InstallerCopy())) << "the started installer stays";
}

TEST_F(SelfUpdateTest, MatchingChecksumRunsTheAllUsersInstallerWhenInstalledElsewhere) {
  ExpectInstallerRuns("/ALLUSERS");
}

TEST_F(SelfUpdateTest, ChecksumMismatchDeletesTheCopyAndRunsNothing) {
  PublishInstaller();
  PublishVersion("0.42 " + std::string(64, 'a') + "\n");
  wxTEST_DIALOG(cv::CheckForLauncherUpdateAt(*frame_, base_, true),
                ExpectMessage("Launcher update", kQuestionFor042, wxID_YES),
                ExpectMessage("Launcher update",
                                 "The downloaded update did not match its checksum, so it was not run.", wxID_OK,
                                 wxICON_ERROR));
  EXPECT_FALSE(std::filesystem::exists(InstallerCopy()));
  EXPECT_FALSE(std::filesystem::exists(record_));
  EXPECT_TRUE(frame_);
}

TEST_F(SelfUpdateTest, UpperCaseChecksumNeverMatches) {
  PublishVersion("0.42 " + Upper(PublishInstaller()) + "\n");
  wxTEST_DIALOG(cv::CheckForLauncherUpdateAt(*frame_, base_, true),
                ExpectMessage("Launcher update", kQuestionFor042, wxID_YES),
                ExpectMessage("Launcher update",
                                 "The downloaded update did not match its checksum, so it was not run.", wxID_OK));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(SelfUpdateTest, NoPublishedChecksumMeansTheUpdateIsNotRun) {
  PublishInstaller();
  PublishVersion("0.42\n");
  wxTEST_DIALOG(cv::CheckForLauncherUpdateAt(*frame_, base_, true),
                ExpectMessage("Launcher update", kQuestionFor042, wxID_YES),
                ExpectMessage("Launcher update", "The downloaded update could not be verified, so it was not run.",
                                 wxID_OK, wxICON_ERROR));
  EXPECT_FALSE(std::filesystem::exists(InstallerCopy()));
  EXPECT_FALSE(std::filesystem::exists(record_));
  EXPECT_TRUE(frame_);
}

TEST_F(SelfUpdateTest, MissingInstallerReportsTheDownloadError) {
  PublishVersion("0.42 " + std::string(64, 'a') + "\n");
  wxTEST_DIALOG(cv::CheckForLauncherUpdateAt(*frame_, base_, true),
                ExpectMessage("Launcher update", kQuestionFor042, wxID_YES),
                ExpectMessage("Launcher update", "The update could not be downloaded.\n\n*", wxID_OK, wxICON_ERROR));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace cvtest
