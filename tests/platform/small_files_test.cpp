// Whole-file reads and replacing writes of small files, against what a
// careless or hostile neighbour may leave at the name.
#include "platform/small_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using cv::platform::LinkRule;
using cv::platform::ReadSmallFile;
using cv::platform::ReplaceSmallFile;
using cv::platform::SmallFileStatus;

// The limit is inclusive: 1000 bytes are read, 1001 are too large.
constexpr std::size_t kLimit = 1000;

// Each row makes one object at a name of its own, reads it once and compares both status and
// content. The content must be empty for each status other than kRead, so a refused file never
// hands over part of its bytes.
TEST(ReadSmallFile, GivesTheContentOnlyOfARegularFileWithinTheLimit) {
  cvtest::TempDir dir;
  const fs::path target = dir.path() / "target.txt";
  ASSERT_TRUE(cvtest::WriteFileText(target, "linked content"));
  // `make` puts the row's object at the given path and returns whether that worked, so a failed
  // setup stops the test instead of passing for a result of the read.
  struct Row {
    const char* name;
    std::function<bool(const fs::path&)> make;
    LinkRule links;
    SmallFileStatus status;
    std::string content;
  };
  auto text = [](const std::string& t) {
    // The text is captured by value because the row's temporary string is gone by the time `make`
    // runs.
    return [t](const fs::path& p) { return cvtest::WriteFileText(p, t); };
  };
  auto odd = [](cvtest::OddFile kind) {
    return [kind](const fs::path& p) { return cvtest::MakeOddFile(p, kind); };
  };
  auto linkTo = [](const fs::path& to) {
    return [to](const fs::path& p) {
      std::error_code ec;
      // A symlink can be made to a target that does not exist, which the row for a link leading
      // nowhere depends on.
      fs::create_symlink(to, p, ec);
      return !ec;
    };
  };
  // The folder, FIFO and huge file rows use kFollow, so the kind of file decides the result and
  // not the link rule. Links to /dev/zero and to a plain file appear under both rules: refused,
  // they give kLink whatever they lead to; followed, the target is judged. A plain blocking open
  // of a FIFO would wait for a writer and /dev/zero has no end, so a careless reader would hang
  // here instead of failing.
  const std::vector<Row> rows = {
      {"regular file", text("a=b\n"), LinkRule::kRefuse, SmallFileStatus::kRead, "a=b\n"},
      {"empty file", text(""), LinkRule::kRefuse, SmallFileStatus::kRead, ""},
      {"exactly the limit", text(std::string(kLimit, 'x')), LinkRule::kRefuse, SmallFileStatus::kRead,
       std::string(kLimit, 'x')},
      {"one byte over the limit", text(std::string(kLimit + 1, 'x')), LinkRule::kRefuse,
       SmallFileStatus::kTooLarge, ""},
      {"missing", [](const fs::path&) { return true; }, LinkRule::kRefuse, SmallFileStatus::kMissing, ""},
      {"folder", odd(cvtest::OddFile::kFolder), LinkRule::kFollow, SmallFileStatus::kFolder, ""},
      {"FIFO", odd(cvtest::OddFile::kFifo), LinkRule::kFollow, SmallFileStatus::kNotRegularFile, ""},
      {"huge file", odd(cvtest::OddFile::kHugeFile), LinkRule::kFollow, SmallFileStatus::kTooLarge, ""},
      {"link to /dev/zero, followed", odd(cvtest::OddFile::kLinkToDevZero), LinkRule::kFollow,
       SmallFileStatus::kNotRegularFile, ""},
      {"link to /dev/zero, refused", odd(cvtest::OddFile::kLinkToDevZero), LinkRule::kRefuse,
       SmallFileStatus::kLink, ""},
      {"link to a file, followed", linkTo(target), LinkRule::kFollow, SmallFileStatus::kRead,
       "linked content"},
      {"link to a file, refused", linkTo(target), LinkRule::kRefuse, SmallFileStatus::kLink, ""},
      {"link that leads nowhere", linkTo(dir.path() / "nowhere"), LinkRule::kFollow,
       SmallFileStatus::kMissing, ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    // The names run case0, case1 and so on, so no row meets an object left by an earlier one.
    const fs::path p = dir.path() / ("case" + std::to_string(n++));
    ASSERT_TRUE(row.make(p)) << "row: " << row.name;
    const cv::platform::SmallFileRead read = ReadSmallFile(p, kLimit, row.links);
    EXPECT_EQ(read.status, row.status) << "row: " << row.name;
    EXPECT_EQ(read.content, row.content) << "row: " << row.name;
  }
}

TEST(ReadSmallFile, UnreadableFileSaysWhy) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  cvtest::TempDir dir;
  const fs::path p = dir.path() / "locked";
  ASSERT_TRUE(cvtest::WriteFileText(p, "x"));
  // With no permission bits set, even the owner is refused when opening the file.
  fs::permissions(p, fs::perms::none);
  const cv::platform::SmallFileRead read = ReadSmallFile(p, kLimit, LinkRule::kRefuse);
  EXPECT_EQ(read.status, SmallFileStatus::kUnreadable);
  // The description adds the system's own reason to the status, so the read result has to carry
  // the error as well as kUnreadable.
  EXPECT_EQ(cv::platform::DescribeSmallFileStatus(read, kLimit), "could not be read (Permission denied)");
}

// Each test gets two empty folders. Link targets go into elsewhere_, so that Names() shows just
// what stands beside saved.dat and a leftover temporary file would be noticed.
class ReplaceSmallFileTest : public ::testing::Test {
 protected:
  fs::path File() const { return dir_.path() / "saved.dat"; }
  // Every name in the folder, to see that nothing was left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  cvtest::TempDir dir_;
  cvtest::TempDir elsewhere_;
};

TEST_F(ReplaceSmallFileTest, WritesANewOwnerOnlyFileAndReplacesAnOldOne) {
  std::string error;
  // The first content has 17 bytes and the second 6, so a write that failed to shorten the old
  // content would leave a visible tail.
  ASSERT_TRUE(ReplaceSmallFile(File(), "first, and longer", &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(File()), "first, and longer");
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The old file is widened to 0644 first. The second write must end at 0600 again, which shows
  // that the mode of the replaced file is not carried over.
  fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  ASSERT_TRUE(ReplaceSmallFile(File(), "second", &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(File()), "second");
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Names(), std::vector<std::string>{"saved.dat"}) << "no temporary file is left";
}

TEST_F(ReplaceSmallFileTest, ALinkAtTheNameIsRefusedAndItsTargetUntouched) {
  const fs::path victim = elsewhere_.path() / "precious.txt";
  ASSERT_TRUE(cvtest::WriteFileText(victim, "the user's own data"));
  // Mode 0640 differs from the 0600 that a successful write leaves, so a mode change made through
  // the link would show below.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(victim, File());
  std::string error;
  EXPECT_FALSE(ReplaceSmallFile(File(), "blob", &error));
  EXPECT_EQ(error, File().string() + " is a link, which is left alone");
  EXPECT_EQ(cvtest::ReadFileText(victim), "the user's own data");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The link must survive as a link; renaming a new file over the name would have replaced it.
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(Names(), std::vector<std::string>{"saved.dat"});
}

TEST_F(ReplaceSmallFileTest, AHardLinkedNameGetsANewFileAndTheOtherNameKeepsItsContent) {
  const fs::path other = dir_.path() / "other.txt";
  ASSERT_TRUE(cvtest::WriteFileText(other, "the other name's content"));
  fs::create_hard_link(other, File());
  std::string error;
  // Both names share one file at this point. Writing in place would change the content under both,
  // so the new content has to arrive as a separate file that takes over this name alone.
  ASSERT_TRUE(ReplaceSmallFile(File(), "blob", &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(File()), "blob");
  EXPECT_EQ(cvtest::ReadFileText(other), "the other name's content");
}

TEST_F(ReplaceSmallFileTest, AFolderAtTheNameIsRefused) {
  // The folder is empty, so the refusal cannot come from anything inside it.
  fs::create_directory(File());
  std::string error;
  EXPECT_FALSE(ReplaceSmallFile(File(), "blob", &error));
  EXPECT_EQ(error, File().string() + " is a folder");
  EXPECT_TRUE(fs::is_directory(File()));
}

TEST_F(ReplaceSmallFileTest, AMissingFolderFailsWithTheReason) {
  // The parent folder is what is missing. The write does not create it, and the error names the
  // full path that was asked for.
  const fs::path p = dir_.path() / "absent" / "saved.dat";
  std::string error;
  EXPECT_FALSE(ReplaceSmallFile(p, "blob", &error));
  EXPECT_EQ(error, p.string() + " could not be written (No such file or directory)");
}

}  // namespace
