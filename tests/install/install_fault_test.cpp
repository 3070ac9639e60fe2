// Faults in the middle of an install, taken through the steps the install
// flow runs in order: download the archive beside the game folder, unpack it
// into the folder, then (only then) remove the archive and write the
// installed mark. A download cut mid-body and a disk that fills while
// unpacking must leave the mark as it was, and the next install must work.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "install/downloader.h"
#include "install/game_records.h"
#include "install/tool_runner.h"
#include "install/zip_extract.h"
#include "platform/disk_space.h"
#include "storage/user_files.h"
#include "support/dev_server.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// `size` bytes that no archive format can shrink.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

class InstallFaultTest : public ::testing::Test {
 protected:
  InstallFaultTest() : dataHome_("XDG_DATA_HOME", tmp_.str()), home_("HOME", tmp_.str()) {}

  void SetUp() override {
    std::optional<std::string> folder = cv::GameFolder("demo");
    ASSERT_TRUE(folder.has_value());
    folder_ = *folder;
    archive_ = cv::GameArchivePath(folder_);
  }

  // An installed older version: its program and its mark.
  void InstallOldVersion() {
    fs::create_directories(folder_);
    ASSERT_TRUE(cvtest::WriteFileText(fs::path(folder_) / "demo.exe", "old program"));
    ASSERT_TRUE(cv::WriteInstalledMark(folder_, "1.0"));
  }

  // An archive made by Info-ZIP holding demo.exe, a small text file and
  // `bigSize` incompressible bytes in data/big.bin.
  std::string MakeArchive(size_t bigSize) {
    const fs::path work = tmp_.path() / "work";
    fs::create_directories(work / "data");
    EXPECT_TRUE(cvtest::WriteFileText(work / "demo.exe", "new program"));
    EXPECT_TRUE(cvtest::WriteFileText(work / "readme.txt", "read me"));
    EXPECT_TRUE(cvtest::WriteFileText(work / "data" / "big.bin", RandomBytes(bigSize, 7)));
    const fs::path out = tmp_.path() / "demo-2.0.zip";
    EXPECT_EQ(
        cvtest::RunTool({"zip", "-q", "-r", out.string(), "demo.exe", "readme.txt", "data"}, work.string()),
        0);
    return out.string();
  }

  // The last step of an install once the archive is unpacked.
  void FinishInstall(const std::string& version) {
    std::error_code ec;
    fs::remove(archive_, ec);
    ASSERT_TRUE(cv::WriteInstalledMark(folder_, version));
  }

  cvtest::TempDir tmp_;
  cvtest::ScopedEnv dataHome_;
  cvtest::ScopedEnv home_;
  std::string folder_;
  std::string archive_;
};

TEST_F(InstallFaultTest, DownloadCutMidBodyLeavesNoArchiveAndTheMarkUnchanged) {
  InstallOldVersion();
  const fs::path files = tmp_.path() / "files";
  fs::create_directories(files / "games");
  fs::copy_file(MakeArchive(512 * 1024), files / "games" / "demo-2.0.zip");

  cvtest::DevServer server;
  cvtest::DevServerOptions opts;
  opts.filesDir = files.string();
  std::string error;
  ASSERT_TRUE(server.Start(tmp_.path() / "server", opts, &error)) << error;
  ASSERT_TRUE(server.Control("http_truncate /games/demo-2.0.zip", &error)) << error;
  const std::string url = server.httpBase() + "/games/demo-2.0.zip";

  double lastProgress = 0;
  const std::function<void(double)> progress = [&](double f) { lastProgress = f; };
  EXPECT_FALSE(cv::DownloadFile(url, archive_, &progress, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_GT(lastProgress, 0.0) << "the body should have started arriving";
  EXPECT_LT(lastProgress, 1.0) << "the body should have been cut short";
  EXPECT_FALSE(fs::exists(archive_)) << "a partial archive was left behind";
  EXPECT_EQ(cv::ReadInstalledVersion(folder_), "1.0");
  EXPECT_EQ(cvtest::ReadFileText(fs::path(folder_) / "demo.exe"), "old program");

  // The next install, with the server whole again, goes through.
  ASSERT_TRUE(server.Control("reset", &error)) << error;
  ASSERT_TRUE(cv::DownloadFile(url, archive_, &progress, &error)) << error;
  ASSERT_TRUE(cv::ExtractZip(archive_, folder_, &error)) << error;
  FinishInstall("2.0");
  EXPECT_EQ(cv::ReadInstalledVersion(folder_), "2.0");
  EXPECT_EQ(cvtest::ReadFileText(fs::path(folder_) / "demo.exe"), "new program");
  EXPECT_FALSE(fs::exists(archive_));
}

// The games folder on a 4 MiB file system of its own. Mounting needs root;
// without it the test is skipped rather than run against the real disk.
class MountedGamesFolder {
 public:
  explicit MountedGamesFolder(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    if (geteuid() != 0) {
      why_ = "mounting a small file system needs root; run the tests as root to cover a full disk";
      return;
    }
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
      why_ = std::string("could not mount a small file system here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~MountedGamesFolder() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  MountedGamesFolder(const MountedGamesFolder&) = delete;
  MountedGamesFolder& operator=(const MountedGamesFolder&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(InstallFaultTest, DiskFillingDuringExtractionNamesTheFreeSpaceAndTheNextInstallWorks) {
  MountedGamesFolder disk(cv::GamesFolder());
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  InstallOldVersion();

  // The archive lands on the same small disk, as a download would; a filler
  // file leaves too little room for its 1.5 MiB entry.
  fs::copy_file(MakeArchive(1536 * 1024), archive_);
  const fs::path filler = cv::GamesFolder() / "other-game.bin";
  ASSERT_TRUE(cvtest::WriteFileText(filler, std::string(1536 * 1024, 'f')));

  std::string error;
  EXPECT_FALSE(cv::ExtractZip(archive_, folder_, &error));
  const std::optional<std::uint64_t> free = cv::platform::AvailableDiskSpace(folder_);
  ASSERT_TRUE(free.has_value());
  EXPECT_NE(error.find("could not write data/big.bin"), std::string::npos) << error;
  EXPECT_NE(error.find("\n  free space there: " + cv::FormatSize(*free) + "\n"), std::string::npos) << error;
  EXPECT_NE(error.find("\n  that file needs: " + cv::FormatSize(1536 * 1024) + "\n"), std::string::npos)
      << error;
  EXPECT_EQ(cv::ReadInstalledVersion(folder_), "1.0") << "the mark changed after a failed install";
  EXPECT_TRUE(fs::exists(archive_)) << "the archive is kept for the person to retry";
  // The space is weighed before the first byte is written: the installed
  // version is still whole.
  EXPECT_EQ(cvtest::ReadFileText(fs::path(folder_) / "demo.exe"), "old program");
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "readme.txt"));

  // Space is freed; the next install unpacks everything.
  fs::remove(filler);
  ASSERT_TRUE(cv::ExtractZip(archive_, folder_, &error)) << error;
  FinishInstall("2.0");
  EXPECT_EQ(cv::ReadInstalledVersion(folder_), "2.0");
  EXPECT_EQ(fs::file_size(fs::path(folder_) / "data" / "big.bin"), 1536u * 1024u);
  EXPECT_EQ(cvtest::ReadFileText(fs::path(folder_) / "demo.exe"), "new program");
}

}  // namespace
