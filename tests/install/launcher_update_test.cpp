// The launcher's own update without any window: the version file and a
// stand-in installer (a script recording its arguments) served by the HTTP
// test server, over TLS where the rule is about https.

#include "install/launcher_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/sha256.h"
#include "install/test_http_server.h"
#include "install/update_publisher.h"
#include "platform/folders.h"
#include "support/test_util.h"
#include "support/tls_peers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvtest::ScopedEnv;

using cvtest::kInstallerName;

// The result is true when the program folder lies below the data folder or the home folder,
// compared by whole path components. With a program in /x/app/bin, the row that cuts the last
// letter gives /x/app/bi, which is a string prefix but no parent folder, so false is expected. A
// home of / is refused as well, since it would contain any program.
TEST(IsPerUserInstall, ComparesTheProgramFolderWithTheDataFolderInLowerCase) {
  const fs::path program = cv::platform::ProgramFolder();
  ASSERT_FALSE(program.empty());
  cvtest::TempDir elsewhere;
  struct Row {
    std::optional<std::string> dataHome;
    // Without a value HOME keeps what the session has set.
    std::optional<std::string> home;
    bool perUser;
  } rows[] = {
      {program.parent_path().string(), std::nullopt, true},
      {program.parent_path().string() + "/", std::nullopt, true},
      {cvtest::AsciiUpper(program.parent_path().string()), std::nullopt, true},
      {program.string(), std::nullopt, false},  // the folder itself is not below itself
      {elsewhere.str(), std::nullopt, false},
      // Unset: ~/.local/share.
      {std::nullopt, (elsewhere.path() / "h").string(), false},
      // Anywhere in the home folder (a prefix such as ~/.local gives ~/.local/bin).
      {elsewhere.str(), program.parent_path().string(), true},
      {elsewhere.str(), program.parent_path().parent_path().string() + "/", true},
      {elsewhere.str(), program.string(), false},
      {elsewhere.str(), program.string().substr(0, program.string().size() - 1), false},
      {elsewhere.str(), "/", false},
  };
  for (const Row& row : rows) {
    // Both guards are made anew for each row, so the folders of one row do not carry over into the
    // next.
    std::optional<ScopedEnv> dataHome;
    std::optional<ScopedEnv> home;
    if (row.dataHome) {
      dataHome.emplace("XDG_DATA_HOME", *row.dataHome);
    } else {
      // The guard is created before the bare unsetenv, so its destructor still takes care of the
      // variable when the row ends.
      dataHome.emplace("XDG_DATA_HOME", "");
      unsetenv("XDG_DATA_HOME");
    }
    if (row.home) home.emplace("HOME", *row.home);
    EXPECT_EQ(cv::IsPerUserInstall(), row.perUser)
        << "XDG_DATA_HOME=" << row.dataHome.value_or("(unset)") << " HOME=" << row.home.value_or("(session)")
        << " program in " << program;
  }
}

// Gives each test its own data, home and run-time folders and a plain HTTP server on the published
// files. A test publishes into Games(), calls the update code with base_, and then looks at
// record_, events_ and the folders left under runtime_.
class LauncherUpdateTest : public ::testing::Test {
 protected:
  // Neither folder contains the test program, so IsPerUserInstall() is false unless a test points
  // one of the variables elsewhere.
  LauncherUpdateTest()
      : dataHome_("XDG_DATA_HOME", (tmp_.path() / "data").string()),
        home_("HOME", (tmp_.path() / "home").string()) {}

  void SetUp() override {
    fs::create_directories(tmp_.path() / "home");
    fs::create_directories(Games());
    // The update's private folders go into a run-time folder of this test.
    runtime_ = tmp_.path() / "run";
    fs::create_directories(runtime_);
    // The mode is replaced outright, so the umask has no say and the folder is open to its owner
    // alone, as a run-time folder has to be.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    runtimeEnv_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_.string());
    server_ = std::make_unique<cvtest::TestHttpServer>(tmp_.path() / "files", tmp_.path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a base
    // address with port 0.
    ASSERT_TRUE(server_->ready()) << "the HTTP test server did not start";
    base_ = server_->base() + "/games";
    record_ = tmp_.path() / "installer-arguments.txt";
  }

  fs::path Games() const { return tmp_.path() / "files" / "games"; }
  // The ASSERT returns from this helper alone. A caller that must stop as well wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void PublishVersion(const std::string& text) {
    ASSERT_TRUE(cvtest::WriteFileText(Games() / "launcher_version.txt", text));
  }
  // Empty content publishes the script that writes its arguments to record_, while other content
  // is published in its place. The returned checksum is what a test passes to Start(). EXPECT is
  // used because ASSERT cannot return from a function with a result.
  std::string PublishInstaller(const std::string& content = "") {
    const std::string sum = cvtest::PublishStandInInstaller(Games(), record_, content);
    EXPECT_FALSE(sum.empty());
    return sum;
  }
  std::vector<fs::path> UpdateFolders() const { return cvtest::UpdateFolders(runtime_); }

  // Runs the installer step, recording the progress it reports.
  cv::LauncherUpdateOutcome Start(const std::string& base, const std::string& checksum) {
    // Tests call Start() in a loop, so the events of the run before must go first.
    events_.clear();
    cv::LauncherUpdateProgress progress;
    progress.downloading = [this] { events_.push_back("downloading"); };
    // Repeated fractions are folded into one entry, because their number depends on how the
    // transfer is split up. Reports of 0.2, 0.7 and 1.0 leave a single "download" between
    // "downloading" and "downloaded".
    progress.download = [this](double) {
      if (events_.empty() || events_.back() != "download") events_.push_back("download");
    };
    progress.downloaded = [this] { events_.push_back("downloaded"); };
    return cv::StartLauncherInstaller(base, checksum, progress);
  }

  // Declared first because the two environment guards use its path when they are built. Members
  // are destroyed in reverse order, so the server process is also ended before this folder goes.
  cvtest::TempDir tmp_;
  ScopedEnv dataHome_;
  ScopedEnv home_;
  fs::path runtime_;
  std::unique_ptr<ScopedEnv> runtimeEnv_;
  std::unique_ptr<cvtest::TestHttpServer> server_;
  std::string base_;
  fs::path record_;
  std::vector<std::string> events_;
};

// The verdict rests on whether the version differs, not on which is higher: 0.40 is offered just
// like 0.42. The running version 0.41 is up to date even without a checksum, whereas 0.42 without
// one is unverifiable because base_ is plain http.
TEST_F(LauncherUpdateTest, TheVersionFileIsReadAndItsCopyNeverOutlivesTheFetch) {
  const std::string sum(64, 'b');
  struct Row {
    const char* what;
    std::optional<std::string> text;  // nothing: not published
    bool fetched;
    const char* version;
    std::string checksum;
    cv::LauncherVersionVerdict verdict;
  } rows[] = {
      {"this version", "0.41\n", true, "0.41", "", cv::LauncherVersionVerdict::UpToDate},
      {"this version after a byte-order mark",
       "\xEF\xBB\xBF"
       "0.41\n",
       true, "0.41", "", cv::LauncherVersionVerdict::UpToDate},
      {"a newer version with a checksum", "0.42\t" + sum + "\n", true, "0.42", sum,
       cv::LauncherVersionVerdict::Offered},
      {"an older version is offered too", "0.40 " + sum, true, "0.40", sum,
       cv::LauncherVersionVerdict::Offered},
      {"no checksum over plain http", "0.42\n", true, "0.42", "", cv::LauncherVersionVerdict::Unverifiable},
      {"blank", " \n", true, "", "", cv::LauncherVersionVerdict::Unreadable},
      {"not published", std::nullopt, false, "", "", cv::LauncherVersionVerdict::NotFetched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Removes the file of the row before, so that the unpublished row really gets a 404.
    fs::remove(Games() / "launcher_version.txt");
    if (row.text) {
      ASSERT_NO_FATAL_FAILURE(PublishVersion(*row.text));
    }
    const cv::FetchedLauncherVersion fetched = cv::FetchPublishedLauncherVersion(base_);
    EXPECT_EQ(fetched.fetched, row.fetched) << fetched.error;
    EXPECT_EQ(fetched.published.version, row.version);
    EXPECT_EQ(fetched.published.checksum, row.checksum);
    if (!row.fetched) {
      EXPECT_NE(fetched.error.find("(HTTP 404)"), std::string::npos) << fetched.error;
    }
    // The verdicts are compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(cv::JudgeLauncherVersion(fetched, base_)), static_cast<int>(row.verdict));
    EXPECT_TRUE(UpdateFolders().empty()) << "the version copy outlived the fetch";
  }
}

// Nothing is expected to listen on port 1 of the loopback address, so the connection itself fails
// and there is no HTTP status to report. The error must still name the full address that was
// tried.
TEST_F(LauncherUpdateTest, AnUnreachableServerIsNotFetchedWithAWordedError) {
  const cv::FetchedLauncherVersion fetched = cv::FetchPublishedLauncherVersion("http://127.0.0.1:1/games");
  EXPECT_FALSE(fetched.fetched);
  EXPECT_NE(fetched.error.find("\n  url: http://127.0.0.1:1/games/launcher_version.txt"), std::string::npos)
      << fetched.error;
  EXPECT_EQ(static_cast<int>(cv::JudgeLauncherVersion(fetched, base_)),
            static_cast<int>(cv::LauncherVersionVerdict::NotFetched));
  EXPECT_TRUE(UpdateFolders().empty());
}

TEST_F(LauncherUpdateTest, WithoutAChecksumOnlyHttpsIsOffered) {
  cv::FetchedLauncherVersion fetched;
  fetched.fetched = true;
  fetched.published.version = "0.42";
  for (const char* base : {"https://127.0.0.1/games", "HTTPS://127.0.0.1/games"}) {
    EXPECT_EQ(static_cast<int>(cv::JudgeLauncherVersion(fetched, base)),
              static_cast<int>(cv::LauncherVersionVerdict::Offered))
        << base;
  }
  EXPECT_EQ(static_cast<int>(cv::JudgeLauncherVersion(fetched, "http://127.0.0.1/games")),
            static_cast<int>(cv::LauncherVersionVerdict::Unverifiable));
}

TEST_F(LauncherUpdateTest, TheCheckedInstallerRunsWithItsSwitchesFromAFolderOfItsOwn) {
  // A stale folder of an earlier check, and a link where one would be.
  const fs::path stale = runtime_ / "cv-launcher-update-stale";
  fs::create_directories(stale);
  ASSERT_TRUE(cvtest::WriteFileText(stale / kInstallerName, "old"));
  const fs::path kept = tmp_.path() / "home" / "kept";
  fs::create_directories(kept);
  ASSERT_TRUE(cvtest::WriteFileText(kept / "file", "mine"));
  // The link carries the prefix of an update folder but points at a folder with a file to keep.
  // Cleaning up has to remove the link itself and leave its target's contents alone.
  fs::create_symlink(kept, runtime_ / "cv-launcher-update-planted");

  // The second pass also finds the folder left by the first pass's installer, which must be
  // cleared before the check for a single copy can hold.
  for (const bool perUser : {false, true}) {
    SCOPED_TRACE(perUser ? "per-user" : "all users");
    std::optional<ScopedEnv> dataHome;
    // Making the data folder the parent of the program folder turns this into a per-user install,
    // which swaps /ALLUSERS for /CURRENTUSER.
    if (perUser) dataHome.emplace("XDG_DATA_HOME", cv::platform::ProgramFolder().parent_path().string());
    // Without this the wait below would be satisfied at once by the arguments recorded in the
    // first pass.
    fs::remove(record_);
    const cv::LauncherUpdateOutcome outcome = Start(base_, PublishInstaller());
    ASSERT_FALSE(outcome.failure.has_value()) << outcome.detail;
    EXPECT_EQ(events_, (std::vector<std::string>{"downloading", "download", "downloaded"}));
    // Start() can return before the installer has written its record, so the file is polled for up
    // to ten seconds.
    ASSERT_TRUE(cvtest::WaitFor([&] { return !cvtest::ReadFileText(record_).empty(); }, 10s))
        << "the installer did not run";
    EXPECT_EQ(cvtest::ReadFileText(record_),
              std::string("/SILENT\n") + (perUser ? "/CURRENTUSER" : "/ALLUSERS") + "\n/NORESTART\n");

    // Only the started installer's folder is left (the stale one and the
    // link are gone).
    ASSERT_NO_FATAL_FAILURE(cvtest::ExpectOnlyThePrivateInstallerCopy(runtime_));
  }
  EXPECT_EQ(cvtest::ReadFileText(kept / "file"), "mine") << "a planted link was followed";
}

TEST_F(LauncherUpdateTest, EachFailureNamesItsKindAndLeavesNoCopy) {
  struct Row {
    const char* what;
    std::string content;  // of the published installer; "-" publishes none
    bool wrongChecksum;
    cv::LauncherUpdateFailure failure;
    const char* detailPart;
    std::vector<std::string> events;
  } rows[] = {
      {"checksum of another file",
       "",
       true,
       cv::LauncherUpdateFailure::Checksum,
       "",
       {"downloading", "download", "downloaded"}},
      {"not published",
       "-",
       true,
       cv::LauncherUpdateFailure::Download,
       "(HTTP 404)",
       {"downloading", "downloaded"}},
      {"not a program",
       "this is no program\n",
       false,
       cv::LauncherUpdateFailure::Start,
       "Exec format error",
       {"downloading", "download", "downloaded"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears the installer of the row before, so the row with "-" finds nothing on the server.
    fs::remove(Games() / kInstallerName);
    std::string sum = row.content == "-" ? std::string(64, 'a') : PublishInstaller(row.content);
    if (row.wrongChecksum) sum = cvtest::AsciiUpper(sum);
    const cv::LauncherUpdateOutcome outcome = Start(base_, sum);
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(static_cast<int>(*outcome.failure), static_cast<int>(row.failure));
    if (*row.detailPart == '\0') {
      EXPECT_EQ(outcome.detail, "");
    } else {
      EXPECT_NE(outcome.detail.find(row.detailPart), std::string::npos) << outcome.detail;
    }
    std::vector<std::string> seen = events_;
    // An error reply may announce a body length, and so report a fraction,
    // before the transfer fails.
    if (row.failure == cv::LauncherUpdateFailure::Download)
      seen.erase(std::remove(seen.begin(), seen.end(), "download"), seen.end());
    EXPECT_EQ(seen, row.events);
    EXPECT_TRUE(UpdateFolders().empty());
    EXPECT_FALSE(fs::exists(record_)) << "something ran";
  }
}

TEST_F(LauncherUpdateTest, WithoutAPrivateFolderNothingIsDownloaded) {
  // No private run-time folder, and a data folder that cannot be made.
  ScopedEnv runtime("XDG_RUNTIME_DIR", "relative/run");
  ASSERT_TRUE(cvtest::WriteFileText(tmp_.path() / "a-file", "x"));
  ScopedEnv dataHome("XDG_DATA_HOME", (tmp_.path() / "a-file" / "data").string());
  // The installer is published so that a missing file cannot be the cause of the failure.
  PublishInstaller();
  // The server writes this file on a request, so removing it lets anyRequest() speak for the call
  // below alone.
  fs::remove(tmp_.path() / "http.agent");
  // The checksum is just a well-formed filler, since the run ends before there is a file to
  // compare.
  const cv::LauncherUpdateOutcome outcome = Start(base_, std::string(64, 'a'));
  ASSERT_TRUE(outcome.failure.has_value());
  // Failing to get a private folder is reported as a download failure, although no progress event
  // was sent.
  EXPECT_EQ(static_cast<int>(*outcome.failure), static_cast<int>(cv::LauncherUpdateFailure::Download));
  EXPECT_FALSE(outcome.detail.empty());
  EXPECT_TRUE(events_.empty()) << "the download must not start";
  EXPECT_FALSE(server_->anyRequest());
}

TEST_F(LauncherUpdateTest, NoChecksumOverVerifiedHttpsRunsTheInstaller) {
  cvtest::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(cvtest::MakeTestCertificates(tmp_.path() / "certs", &certs, &error)) << error;
  // The second server needs its own state folder. In the shared one it would find the first
  // server's http.port and take that port as its own.
  fs::create_directories(tmp_.path() / "https-state");
  cvtest::TestHttpServer https(tmp_.path() / "files", tmp_.path() / "https-state", certs.serverPem,
                               certs.serverKey);
  ASSERT_TRUE(https.ready());
  // OpenSSL reads its trusted authorities from this file, so the test certificate passes
  // verification. It has to be set before the first fetch.
  ScopedEnv trust("SSL_CERT_FILE", certs.caPem);
  PublishInstaller();
  PublishVersion("0.42\n");
  const std::string base = https.base() + "/games";
  const cv::FetchedLauncherVersion fetched = cv::FetchPublishedLauncherVersion(base);
  ASSERT_TRUE(fetched.fetched) << fetched.error;
  ASSERT_EQ(static_cast<int>(cv::JudgeLauncherVersion(fetched, base)),
            static_cast<int>(cv::LauncherVersionVerdict::Offered));
  // The checksum is empty here, so the installer is accepted on the strength of the verified
  // connection.
  const cv::LauncherUpdateOutcome outcome = Start(base, fetched.published.checksum);
  ASSERT_FALSE(outcome.failure.has_value()) << outcome.detail;
  EXPECT_TRUE(cvtest::WaitFor([&] { return !cvtest::ReadFileText(record_).empty(); }, 10s));
}

// The fetch on a thread of its own: its result arrives on that thread, and a
// server that never answers keeps nothing waiting once the fetch is dropped.
TEST_F(LauncherUpdateTest, TheBackgroundFetchDeliversItsResultOrIsDroppedUnanswered) {
  PublishVersion("0.42 " + std::string(64, 'c') + "\n");
  {
    std::atomic<bool> delivered{false};
    std::atomic<bool> onOtherThread{false};
    std::string version;  // written by the worker before `delivered`
    const std::thread::id caller = std::this_thread::get_id();
    // The callback captures the locals above by reference. The fetch is declared after them and so
    // is destroyed before them.
    cv::LauncherVersionFetch fetch(base_, [&](const cv::FetchedLauncherVersion& fetched) {
      version = fetched.published.version;
      onOtherThread = std::this_thread::get_id() != caller;
      // Set last, so that once the test sees true, the version and the thread flag are complete
      // and can be read without a lock.
      delivered = true;
    });
    ASSERT_TRUE(cvtest::WaitFor([&] { return delivered.load(); }, 20s));
    EXPECT_EQ(version, "0.42");
    EXPECT_TRUE(onOtherThread.load());
  }
  {
    cvtest::SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    // Lives outside the inner block so that it can still be read after the fetch has been
    // destroyed.
    std::atomic<bool> delivered{false};
    {
      cv::LauncherVersionFetch fetch("http://127.0.0.1:" + std::to_string(silent.port()) + "/games",
                                     [&](const cv::FetchedLauncherVersion&) { delivered = true; });
      // Waits for the connection first, so that the fetch is dropped in mid-request and not before
      // it has begun.
      ASSERT_TRUE(cvtest::WaitFor([&] { return silent.anyConnection(); }, 10s)) << "the fetch never asked";
    }
    EXPECT_FALSE(delivered.load()) << "a dropped fetch answered";
    EXPECT_TRUE(UpdateFolders().empty());
  }
}

}  // namespace
