#include "install/zip_extract.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "install/program_files.h"
#include "install/tool_runner.h"
#include "platform/disk_space.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ZipExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    dest_ = tmp_.path() / "games" / "mygame";
  }

  fs::path work() const { return tmp_.path() / "work"; }

  // An archive written by Python's zipfile.
  std::string PyZip(const std::string& name, const json& entries) {
    fs::path listing = tmp_.path() / (name + ".json");
    cvtest::WriteFileText(listing, entries.dump());
    fs::path out = tmp_.path() / name;
    int rc = cvtest::RunTool({"python3", std::string(CV_SOURCE_DIR) + "/tests/install/make_zip.py", out.string(),
                              listing.string()});
    EXPECT_EQ(rc, 0) << "make_zip.py failed for " << name;
    return out.string();
  }

  // An archive written by Info-ZIP zip from the files under work(); `args`
  // follow the archive name.
  std::string InfoZip(const std::string& name, std::vector<std::string> args) {
    fs::path out = tmp_.path() / name;
    std::vector<std::string> cmd = {"zip", "-q", out.string()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    EXPECT_EQ(cvtest::RunTool(cmd, work().string()), 0) << "zip failed for " << name;
    return out.string();
  }

  cvtest::TempDir tmp_;
  fs::path dest_;
};

TEST_F(ZipExtractTest, EmptyArchiveSucceedsAndWritesNothing) {
  std::string zip = PyZip("empty.zip", json::array());
  std::string error = "stale";
  EXPECT_TRUE(cv::ExtractZip(zip, dest_.string(), &error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(ZipExtractTest, InfoZipFolderEntryAndFileInside) {
  fs::create_directories(work() / "data" / "maps");
  cvtest::WriteFileText(work() / "data" / "maps" / "one.map", std::string(100000, 'm'));
  cvtest::WriteFileText(work() / "readme.txt", "hello\n");
  std::string zip = InfoZip("game.zip", {"-r", "data", "readme.txt"});
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "data" / "maps" / "one.map"), std::string(100000, 'm'));
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "readme.txt"), "hello\n");
}

TEST_F(ZipExtractTest, FileWithoutItsFolderEntryCreatesTheFolders) {
  std::string zip = PyZip("nofolder.zip", json::array({{{"name", "deep/er/file.txt"}, {"data", "abc"}}}));
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "deep" / "er" / "file.txt"), "abc");
}

TEST_F(ZipExtractTest, OverwritesFilesAndLeavesOthersInPlace) {
  fs::create_directories(dest_);
  cvtest::WriteFileText(dest_ / "a.txt", std::string(5000, 'o'));
  cvtest::WriteFileText(dest_ / "old_save.dat", "keep me");
  std::string zip = PyZip("over.zip", json::array({{{"name", "a.txt"}, {"data", "new"}}}));
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "a.txt"), "new");
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "old_save.dat"), "keep me");
}

TEST_F(ZipExtractTest, TruncatedArchiveFailsAtOnceAndWritesNothing) {
  cvtest::WriteFileText(work() / "big.bin", std::string(200000, 'b'));
  std::string zip = InfoZip("trunc.zip", {"big.bin"});
  fs::resize_file(zip, fs::file_size(zip) / 2);
  std::string error;
  EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
  EXPECT_EQ(error, "the downloaded archive could not be opened; it may be incomplete");
  EXPECT_FALSE(fs::exists(dest_ / "big.bin"));
  EXPECT_TRUE(fs::exists(zip)) << "the archive is never deleted here";

  EXPECT_FALSE(cv::ExtractZip((tmp_.path() / "nothing.zip").string(), dest_.string(), &error));
  EXPECT_EQ(error, "the downloaded archive could not be opened; it may be incomplete");
}

TEST_F(ZipExtractTest, CorruptEntryFailsWithLibraryTextAndTheSixParts) {
  const std::string marker = "CORRUPTME-0123456789-CORRUPTME";
  std::string zip = PyZip("corrupt.zip", json::array({{{"name", "first.txt"}, {"data", "fine"}},
                                                      {{"name", "data/payload.bin"}, {"data", marker}, {"stored", true}}}));
  std::string bytes = cvtest::ReadFileText(zip);
  size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] ^= 0x20;
  cvtest::WriteFileText(zip, bytes);

  std::string error;
  EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "first.txt"), "fine") << "entries before the failure stay";
  std::string expectedStart = "could not write data/payload.bin (CRC error)\n  to: " + (dest_ / "data/payload.bin").string() +
                              "\n  free space there: ";
  EXPECT_EQ(error.rfind(expectedStart, 0), 0u) << error;
  std::string expectedEnd = "\n  that file needs: " + cv::FormatSize(marker.size()) +
                            "\n  If the game is running, close it and try again.";
  ASSERT_GE(error.size(), expectedEnd.size());
  EXPECT_EQ(error.substr(error.size() - expectedEnd.size()), expectedEnd) << error;
}

// Parses "N.N UNIT" back into bytes, to compare free-space figures that may
// move a little between two queries.
double ParseSize(const std::string& text) {
  double v = 0;
  char unit[16] = {};
  if (std::sscanf(text.c_str(), "%lf %15s", &v, unit) != 2) return -1;
  std::string u = unit;
  double scale = u == "KB" ? 1024.0 : u == "MB" ? 1024.0 * 1024 : u == "GB" ? 1024.0 * 1024 * 1024 : 1.0;
  return v * scale;
}

TEST_F(ZipExtractTest, TargetHeldByARunningProgramFailsAfterRetriesWithTheRunningLine) {
  fs::create_directories(dest_);
  fs::path held = dest_ / "game.bin";
  fs::copy_file("/bin/sleep", held);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(held.c_str(), held.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  ASSERT_TRUE(cvtest::WaitFor([&] { return cv::IsFileInUse(held.string()); })) << "the copy never started";

  cvtest::WriteFileText(work() / "game.bin", std::string(4096, 'g'));
  std::string zip = InfoZip("held.zip", {"game.bin"});
  std::string error;
  EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));

  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t nl = error.find('\n', start);
    lines.push_back(error.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << error;
  EXPECT_EQ(lines[0], "could not write game.bin (Text file busy)");
  EXPECT_EQ(lines[1], "  to: " + held.string());
  const std::string freePrefix = "  free space there: ";
  ASSERT_EQ(lines[2].rfind(freePrefix, 0), 0u) << error;
  double shown = ParseSize(lines[2].substr(freePrefix.size()));
  double actual = static_cast<double>(cv::platform::AvailableDiskSpace(dest_.string()).value_or(0));
  EXPECT_GT(shown, 0.0);
  EXPECT_LT(std::fabs(shown - actual), actual * 0.05 + 1024 * 1024) << lines[2];
  EXPECT_EQ(lines[3], "  that file needs: 4.0 KB");
  EXPECT_EQ(lines[4], "  If the game is running, close it and try again.");
  EXPECT_TRUE(cv::IsFileInUse(held.string())) << "the running program was left alone";
}

TEST_F(ZipExtractTest, NamesLeavingTheFolderEndTheExtraction) {
  struct Row {
    const char* name;
  };
  const Row rows[] = {{"../evil.txt"}, {"a/../../evil.txt"}, {"/evil.txt"}, {"C:/evil.txt"}, {"C:evil.txt"}};
  for (const Row& row : rows) {
    fs::remove_all(dest_);
    std::string zip = PyZip("bad.zip", json::array({{{"name", "ok.txt"}, {"data", "ok"}},
                                                    {{"name", row.name}, {"data", "evil"}},
                                                    {{"name", "after.txt"}, {"data", "after"}}}));
    std::string error;
    EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error)) << row.name;
    EXPECT_NE(error.find(row.name), std::string::npos) << row.name << ": " << error;
    EXPECT_TRUE(fs::exists(dest_ / "ok.txt")) << row.name;
    EXPECT_FALSE(fs::exists(dest_ / "after.txt")) << row.name;
    EXPECT_FALSE(fs::exists(dest_.parent_path() / "evil.txt")) << row.name;
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil.txt")) << row.name;
  }
}

TEST_F(ZipExtractTest, DotDotStepsThatStayInsideAreAllowed) {
  std::string zip = PyZip("inside.zip", json::array({{{"name", "a/../b.txt"}, {"data", "b"}}}));
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "b.txt"), "b");
}

TEST_F(ZipExtractTest, SymbolicLinksAreKeptOnlyWhenTheyStayInside) {
  // Made by Info-ZIP with -y (links stored as links).
  fs::create_directories(work() / "lib");
  cvtest::WriteFileText(work() / "lib" / "libgame.so.1", "elf");
  fs::create_symlink("libgame.so.1", work() / "lib" / "libgame.so");
  fs::create_directories(work() / "lib" / "sub");
  fs::create_symlink("../libgame.so.1", work() / "lib" / "sub" / "up.so");
  std::string good = InfoZip("links.zip", {"-r", "-y", "lib"});
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(good, dest_.string(), &error)) << error;
  EXPECT_TRUE(fs::is_symlink(dest_ / "lib" / "libgame.so"));
  EXPECT_EQ(fs::read_symlink(dest_ / "lib" / "libgame.so"), "libgame.so.1");
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "lib" / "libgame.so"), "elf");
  EXPECT_EQ(fs::read_symlink(dest_ / "lib" / "sub" / "up.so"), "../libgame.so.1");
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "lib" / "sub" / "up.so"), "elf");

  struct Row {
    const char* what;
    json entries;
    const char* badName;
  };
  const int kLink = 0120777;
  std::vector<Row> rows = {
      {"absolute target (Info-ZIP)", json(), "outside.lnk"},
      {"dot-dot target", json::array({{{"name", "sub/escape"}, {"data", "../../x"}, {"mode", kLink}}}), "sub/escape"},
      {"dot-dot after a name, through another link",
       json::array({{{"name", "d"}, {"data", "."}, {"mode", kLink}}, {{"name", "l"}, {"data", "d/.."}, {"mode", kLink}}}),
       "l"},
      {"empty target", json::array({{{"name", "e"}, {"data", ""}, {"mode", kLink}}}), "e"},
  };
  fs::create_symlink("/etc/passwd", work() / "outside.lnk");
  for (Row& row : rows) {
    fs::remove_all(dest_);
    std::string zip = row.entries.is_null() ? InfoZip("out.zip", {"-y", "outside.lnk"}) : PyZip("out.zip", row.entries);
    EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error)) << row.what;
    EXPECT_NE(error.find(row.badName), std::string::npos) << row.what << ": " << error;
    std::error_code ec;
    EXPECT_FALSE(fs::is_symlink(dest_ / row.badName, ec)) << row.what;
  }
}

TEST_F(ZipExtractTest, EntriesAreNeverWrittenThroughALinkLeadingOutside) {
  fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dest_);
  fs::create_symlink(elsewhere, dest_ / "data");
  std::string zip = PyZip("through.zip", json::array({{{"name", "data/x.txt"}, {"data", "x"}}}));
  std::string error;
  EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
  EXPECT_NE(error.find("data/x.txt"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(elsewhere / "x.txt"));
}

TEST_F(ZipExtractTest, UnixPermissionsAndModificationTimesAreRestored) {
  cvtest::WriteFileText(work() / "game.x86_64", "#!/bin/sh\nexit 0\n");
  fs::permissions(work() / "game.x86_64", fs::perms(0755));
  cvtest::WriteFileText(work() / "data.pak", "pak");
  fs::permissions(work() / "data.pak", fs::perms(0640));
  ASSERT_EQ(cvtest::RunTool({"touch", "-d", "2001-02-03 04:05:06", "game.x86_64", "data.pak"}, work().string()), 0);
  std::string info = InfoZip("perm.zip", {"game.x86_64", "data.pak"});
  std::string py = PyZip("perm_py.zip", json::array({{{"name", "tool"}, {"data", "t"}, {"mode", 0100750},
                                                     {"mtime", {2010, 6, 7, 8, 9, 10}}}}));
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(info, dest_.string(), &error)) << error;
  ASSERT_TRUE(cv::ExtractZip(py, dest_.string(), &error)) << error;

  struct Row {
    const char* name;
    unsigned mode;
    const char* when;
  };
  const Row rows[] = {{"game.x86_64", 0755, "2001-02-03 04:05:06"},
                      {"data.pak", 0640, "2001-02-03 04:05:06"},
                      {"tool", 0750, "2010-06-07 08:09:10"}};
  for (const Row& row : rows) {
    struct stat st {};
    ASSERT_EQ(stat((dest_ / row.name).c_str(), &st), 0) << row.name;
    EXPECT_EQ(st.st_mode & 07777, row.mode) << row.name;
    std::string expected;
    ASSERT_EQ(cvtest::RunTool({"date", "-d", row.when, "+%s"}, "", &expected), 0);
    EXPECT_LE(std::llabs(static_cast<long long>(st.st_mtime) - std::stoll(expected)), 2) << row.name;
  }
  EXPECT_EQ(cvtest::RunTool({(dest_ / "game.x86_64").string()}), 0) << "the program stays executable";
}

TEST(FormatSizeTest, Table) {
  struct Row {
    std::uint64_t bytes;
    const char* text;
  };
  const Row rows[] = {
      {0, "0.0 bytes"},          {1023, "1023.0 bytes"},           {1024, "1.0 KB"},
      {1536, "1.5 KB"},          {1048576, "1.0 MB"},              {5ull << 30, "5.0 GB"},
      {1ull << 40, "1024.0 GB"}, {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const Row& row : rows) EXPECT_EQ(cv::FormatSize(row.bytes), row.text) << row.bytes;
}

}  // namespace
