// Installing a build without any window: the HTTP test server serves
// archives made by Info-ZIP, and the flow's progress is recorded as it comes.

#include "install/install_flow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "install/game_records.h"
#include "install/program_files.h"
#include "install/sha256.h"
#include "install/test_http_server.h"
#include "install/tool_runner.h"
#include "support/test_util.h"

// POSIX leaves this declaration to the program; the spawn below uses it to hand the child this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Bytes no compression can shrink, so the download takes several blocks.
std::string RandomBytes(size_t size) {
  // The fixed seed makes the bytes the same on every run.
  std::mt19937 gen(11);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// Turns a stage into the word used in the expected event lists. The switch has no default, so a
// compiler can warn about an enumerator left out; the "?" after it matches no expected list.
const char* StageName(cv::InstallStage stage) {
  switch (stage) {
    case cv::InstallStage::Downloading:
      return "downloading";
    case cv::InstallStage::Verifying:
      return "verifying";
    case cv::InstallStage::Extracting:
      return "extracting";
    case cv::InstallStage::Finishing:
      return "finishing";
  }
  return "?";
}

class InstallFlowTest : public ::testing::Test {
 public:
  // Public: the table rows below set up their own cases through these.
  InstallFlowTest() : dataHome_("XDG_DATA_HOME", tmp_.str()), home_("HOME", tmp_.str()) {}

  void SetUp() override {
    // The served directory exists before the server is given its path. A fatal failure in SetUp
    // keeps the test body from running, so tests can use server_ and folder_ without checking them
    // again.
    fs::create_directories(Files());
    server_ = std::make_unique<cvtest::TestHttpServer>(Files(), tmp_.path());
    ASSERT_TRUE(server_->ready()) << "the HTTP test server did not start";
    // A refused slug becomes an empty string here, which the next assertion turns into a failure.
    folder_ = cv::GameFolder("tiny").value_or("");
    ASSERT_FALSE(folder_.empty());
  }

  fs::path Files() const { return tmp_.path() / "files"; }
  fs::path Folder() const { return folder_; }
  // Lies beside Folder(), so removing the game folder does not remove a leftover archive; the
  // failure table deletes it separately.
  fs::path Archive() const { return cv::GameArchivePath(folder_); }

  // Publishes an archive made by Info-ZIP from `entries` as files/NAME and
  // gives its SHA-256.
  std::string Publish(const std::string& name, const Entries& entries) {
    // Each archive name has its own work folder, emptied first so no file from an earlier call is
    // mixed in.
    const fs::path work = tmp_.path() / ("work-" + name);
    fs::remove_all(work);
    // Info-ZIP updates an archive that already exists: entries with the same path are replaced and
    // others stay. Publishing the same entries again under one name is therefore fine, but a
    // different set would be merged unless Files() is cleared first.
    std::vector<std::string> args = {"zip", "-q", "-r", (Files() / name).string()};
    for (const auto& [path, data] : entries) {
      fs::create_directories((work / path).parent_path());
      EXPECT_TRUE(cvtest::WriteFileText(work / path, data));
      args.push_back(path);
    }
    // Running inside the work folder makes the stored names relative, such as
    // client/tiny_client.exe, which is where they unpack below the game folder.
    EXPECT_EQ(cvtest::RunTool(args, work.string()), 0);
    return cv::Sha256File((Files() / name).string());
  }

  // The version 1.0 archive: a new program, a level and enough data for the
  // download to report progress more than once.
  std::string PublishNewVersion() {
    return Publish("tiny.zip", {{"client/tiny_client.exe", "new program"},
                                {"data/level1.txt", "level"},
                                {"data/big.bin", RandomBytes(768 * 1024)}});
  }

  // An installed older version: program, an extra file and mark.
  void InstallOldVersion() {
    // The folder must exist before the mark is written. saves.txt is in none of the published
    // archives, so it shows whether an install leaves unrelated files alone. A failed ASSERT
    // returns only from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    fs::create_directories(Folder() / "client");
    ASSERT_TRUE(cvtest::WriteFileText(Folder() / "client/tiny_client.exe", "old program"));
    ASSERT_TRUE(cvtest::WriteFileText(Folder() / "saves.txt", "kept"));
    ASSERT_TRUE(cv::WriteInstalledMark(folder_, "0.9"));
  }

  cv::BuildInfo Build(const std::string& file, const std::string& checksum,
                      const std::string& version = "1.0") {
    // An empty checksum makes the install skip verification, and an empty version makes it record
    // the catalogue's version instead.
    cv::BuildInfo build;
    build.url = server_->base() + "/" + file;
    build.checksum = checksum;
    build.version = version;
    return build;
  }

  // Runs the install, recording the stages and the download's fractions.
  cv::InstallOutcome Install(const cv::BuildInfo& build, const std::string& slug = "tiny") {
    cv::GameEntry game;
    game.slug = slug;
    game.name = "Tiny";
    // Differs from both the old mark 0.9 and the build's 1.0, so the mark left behind tells which
    // source it came from.
    game.latestVersion = "4.2";
    // Tables call this several times on one fixture, so the records of the preceding run are
    // dropped first.
    events_.clear();
    fractions_.clear();
    cv::InstallProgress progress;
    progress.stage = [this](cv::InstallStage stage) { events_.push_back(StageName(stage)); };
    progress.download = [this](double fraction) {
      // A run of fractions becomes a single "download" event, because the number of reports
      // depends on how the body arrives. Fractions 0.3, 0.7 and 1.0 after the stage "downloading"
      // leave just "downloading", "download" in the list.
      if (events_.empty() || events_.back() != "download") events_.push_back("download");
      fractions_.push_back(fraction);
    };
    return cv::InstallBuild(game, build, progress);
  }

  // Declared before the server and the environment guards, which are built from its path and are
  // destroyed before it.
  cvtest::TempDir tmp_;
  cvtest::ScopedEnv dataHome_;
  cvtest::ScopedEnv home_;
  std::unique_ptr<cvtest::TestHttpServer> server_;
  std::string folder_;
  std::vector<std::string> events_;
  std::vector<double> fractions_;
};

using Events = std::vector<std::string>;

TEST_F(InstallFlowTest, InstallsTheBuildReportingEachStageInOrder) {
  struct Row {
    const char* what;
    bool withChecksum;
    bool overOldVersion;
    const char* version;  // of the build; "" falls back to the entry's 4.2
    const char* mark;
    Events events;
  } rows[] = {
      {"checked, fresh",
       true,
       false,
       "1.0",
       "1.0\n",
       {"downloading", "download", "verifying", "extracting", "finishing"}},
      {"without a checksum nothing is verified",
       false,
       false,
       "1.0",
       "1.0\n",
       {"downloading", "download", "extracting", "finishing"}},
      {"over an installed older version",
       true,
       true,
       "1.0",
       "1.0\n",
       {"downloading", "download", "verifying", "extracting", "finishing"}},
      {"a build without a version records the catalogue's",
       false,
       false,
       "",
       "4.2\n",
       {"downloading", "download", "extracting", "finishing"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Also removes the saves.txt of an earlier row, whose absence is checked for fresh installs.
    fs::remove_all(Folder());
    if (row.overOldVersion) {
      ASSERT_NO_FATAL_FAILURE(InstallOldVersion());
    }
    // Taken anew for each row: ZIP entries carry file times, so the same contents packed again can
    // give another digest.
    const std::string sum = PublishNewVersion();
    const cv::InstallOutcome outcome = Install(Build("tiny.zip", row.withChecksum ? sum : "", row.version));
    EXPECT_FALSE(outcome.failure.has_value());
    EXPECT_EQ(outcome.detail, "");
    EXPECT_EQ(events_, row.events);
    // The checks below read the last fraction, so an empty list has to stop the test here.
    ASSERT_FALSE(fractions_.empty());
    // Progress may repeat a value but must not go backwards, and it ends at exactly the whole.
    EXPECT_TRUE(std::is_sorted(fractions_.begin(), fractions_.end()));
    EXPECT_DOUBLE_EQ(fractions_.back(), 1.0);
    EXPECT_EQ(cvtest::ReadFileText(Folder() / "client/tiny_client.exe"), "new program");
    EXPECT_EQ(cvtest::ReadFileText(Folder() / "data/level1.txt"), "level");
    EXPECT_EQ(cvtest::ReadFileText(Folder() / ".installed_version"), row.mark);
    EXPECT_FALSE(fs::exists(Archive()));
    EXPECT_FALSE(fs::exists(Folder() / "client/tiny_client.exe.previous"));
    EXPECT_EQ(fs::exists(Folder() / "saves.txt"), row.overOldVersion) << "files not in the archive stay";
  }
}

// Each failure starts from an installed version 0.9 and must leave the state
// its kind promises.
TEST_F(InstallFlowTest, EachFailureNamesItsKindAndLeavesWhatItPromises) {
  struct Row {
    const char* what;
    // A function rather than a ready value, because its setup must run after the loop has cleared
    // the folders and installed version 0.9.
    std::function<cv::BuildInfo(InstallFlowTest&)> build;  // after any setup of its own
    cv::InstallFailure failure;
    std::function<bool(const std::string&)> detailOk;
    Events events;
    bool requested;  // the archive was asked for
    bool archiveLeft;
    const char* program;  // the program file afterwards
    const char* mark;     // the mark afterwards
  };
  const auto empty = [](const std::string& d) { return d.empty(); };
  // The rows fix what each kind leaves behind: a checksum mismatch deletes the archive, while a
  // failed extraction keeps it. The digest in upper case belongs to the right file and is still
  // refused, so the comparison is sensitive to case.
  const std::vector<Row> rows = {
      {"HTTP 404",
       [](InstallFlowTest& t) { return t.Build("missing.zip", ""); },
       cv::InstallFailure::Download,
       [this](const std::string& d) {
         // Looks for a part of the text only, and captures the fixture because the server's
         // address is known only at run time.
         return d.find("(HTTP 404)\n  url: " + server_->base() + "/missing.zip") != std::string::npos;
       },
       {"downloading"},
       true,
       false,
       "old program",
       "0.9\n"},
      {"checksum in upper case",
       [](InstallFlowTest& t) { return t.Build("tiny.zip", cvtest::AsciiUpper(t.PublishNewVersion())); },
       cv::InstallFailure::Checksum,
       empty,
       {"downloading", "download", "verifying"},
       true,
       false,
       "old program",
       "0.9\n"},
      {"checksum of another file",
       [](InstallFlowTest& t) {
         t.PublishNewVersion();
         // Has the length of a SHA-256 in hex, so the refusal comes from the comparison and not
         // from a malformed value.
         return t.Build("tiny.zip", std::string(64, 'a'));
       },
       cv::InstallFailure::Checksum,
       empty,
       {"downloading", "download", "verifying"},
       true,
       false,
       "old program",
       "0.9\n"},
      {"not a ZIP archive",
       [](InstallFlowTest& t) {
         // With no checksum given, this text passes the download and is noticed only when the
         // archive is opened.
         EXPECT_TRUE(cvtest::WriteFileText(t.Files() / "tiny.zip", "this is not an archive"));
         return t.Build("tiny.zip", "");
       },
       cv::InstallFailure::Extract,
       [](const std::string& d) {
         return d == "the downloaded archive could not be opened; it may be incomplete";
       },
       {"downloading", "download", "extracting"},
       true,
       true,
       "old program",
       "0.9\n"},
      {"an entry leading outside the game folder",
       [](InstallFlowTest& t) {
         // The returned digest is dropped because the script below changes the archive afterwards.
         // The proper program entry comes ahead of the bad one, yet the row expects the old
         // program to be still in place, so a late bad entry must not leave a replaced program.
         t.Publish("outside.zip", {{"client/tiny_client.exe", "new program"}});
         EXPECT_EQ(cvtest::RunTool({"python3", "-c",
                                    "import zipfile,sys\n"
                                    "z=zipfile.ZipFile(sys.argv[1],'a')\n"
                                    "z.writestr('../evil.txt','evil')\n"
                                    "z.close()\n",
                                    (t.Files() / "outside.zip").string()}),
                   0);
         return t.Build("outside.zip", "");
       },
       cv::InstallFailure::Extract,
       [](const std::string& d) {
         return d ==
                "the archive entry ../evil.txt leads outside the game folder, so the archive was not "
                "unpacked "
                "further";
       },
       {"downloading", "download", "extracting"},
       true,
       true,
       "old program",
       "0.9\n"},
      {"the mark cannot be written",
       [](InstallFlowTest& t) {
         // A directory at the mark's path makes writing the file fail even for root, whom
         // permission bits would not stop.
         fs::remove(t.Folder() / ".installed_version");
         fs::create_directories(t.Folder() / ".installed_version");
         return t.Build("tiny.zip", t.PublishNewVersion());
       },
       cv::InstallFailure::Mark,
       [this](const std::string& d) {
         // The mark is the last step, so by now the new program is in place and the archive is
         // gone.
         return d == "could not write the installed mark " + (Folder() / ".installed_version").string();
       },
       {"downloading", "download", "verifying", "extracting", "finishing"},
       true,
       false,
       "new program",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from the same state. The archive lies outside the game folder and needs its
    // own removal, and the served files are cleared so that missing.zip is truly absent and
    // tiny.zip is the row's own.
    fs::remove_all(Folder());
    fs::remove(Archive());
    fs::remove_all(Files());
    fs::create_directories(Files());
    ASSERT_NO_FATAL_FAILURE(InstallOldVersion());
    fs::remove(tmp_.path() / "http.agent");
    // Runs after InstallOldVersion, since a row may alter what that wrote, as the mark row does.
    const cv::BuildInfo build = row.build(*this);

    const cv::InstallOutcome outcome = Install(build);
    ASSERT_TRUE(outcome.failure.has_value());
    // Compared as integers so that a mismatch prints readable numbers.
    EXPECT_EQ(static_cast<int>(*outcome.failure), static_cast<int>(row.failure));
    EXPECT_TRUE(row.detailOk(outcome.detail)) << outcome.detail;
    Events seen = events_;
    // An error reply may announce a body length, and so report a fraction,
    // before the transfer fails; whether it does is the server's business.
    if (row.failure == cv::InstallFailure::Download)
      seen.erase(std::remove(seen.begin(), seen.end(), "download"), seen.end());
    EXPECT_EQ(seen, row.events);
    EXPECT_EQ(server_->anyRequest(), row.requested);
    EXPECT_EQ(fs::exists(Archive()), row.archiveLeft);
    EXPECT_EQ(cvtest::ReadFileText(Folder() / "client/tiny_client.exe"), row.program);
    // In the mark row this path is a directory and cannot be read as text. The other branch
    // accepts that only for a row that expects an empty mark, so a mark lost in any other row is
    // still reported.
    if (fs::is_regular_file(Folder() / ".installed_version")) {
      EXPECT_EQ(cvtest::ReadFileText(Folder() / ".installed_version"), row.mark);
    } else {
      EXPECT_EQ(std::string(row.mark), "");
    }
    EXPECT_FALSE(fs::exists(Folder() / "client/tiny_client.exe.previous"));
    EXPECT_EQ(cvtest::ReadFileText(Folder() / "saves.txt"), "kept");
  }
}

TEST_F(InstallFlowTest, ARunningProgramStopsTheInstallBeforeAnyRequest) {
  // A real program file held by a running process.
  const fs::path program = Folder() / "client/tiny_client.exe";
  fs::create_directories(program.parent_path());
  // A real executable is needed, because the install must find the file held by a live process.
  fs::copy_file("/bin/sleep", program);
  ASSERT_TRUE(cv::WriteInstalledMark(folder_, "0.9"));
  const std::string path = program.string();
  // The argument list must end with a null pointer, and the casts only satisfy the parameter type
  // of posix_spawn.
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // The spawn may return before the file shows as in use, so this polls for up to ten seconds
  // instead of testing once.
  ASSERT_TRUE(cvtest::WaitFor([&] { return cv::IsFileInUse(path); }, std::chrono::seconds(10)));

  const cv::InstallOutcome outcome = Install(Build("tiny.zip", PublishNewVersion()));
  // The child is ended and reaped before the outcome is checked, so a failed assertion does not
  // leave it sleeping for the rest of its 60 seconds.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(outcome.failure.has_value());
  EXPECT_EQ(static_cast<int>(*outcome.failure), static_cast<int>(cv::InstallFailure::InUse));
  EXPECT_EQ(outcome.detail, "");
  EXPECT_TRUE(events_.empty()) << "no stage may start";
  // Publishing writes straight to the served folder, so any request seen here would come from the
  // install itself.
  EXPECT_FALSE(server_->anyRequest());
  EXPECT_FALSE(fs::exists(Archive()));
  EXPECT_EQ(cv::ReadInstalledVersion(folder_), "0.9");
  EXPECT_TRUE(fs::exists(program));
}

TEST_F(InstallFlowTest, ASlugThatIsNoFolderNameIsRefusedBeforeAnything) {
  for (const std::string slug : {"", "..", "../tiny", "a/b", "c:tiny"}) {
    SCOPED_TRACE(slug);
    // Nothing has been published, so an install that got past the slug would ask the server for a
    // missing file and the request check below would catch it.
    const cv::InstallOutcome outcome = Install(Build("tiny.zip", ""), slug);
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(static_cast<int>(*outcome.failure), static_cast<int>(cv::InstallFailure::UnusableSlug));
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(server_->anyRequest());
  }
}

}  // namespace
