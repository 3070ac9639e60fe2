// The Windows form of the small-file reads and replacements, under Wine.
#include "platform/small_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.h"

namespace {

using cv::platform::LinkRule;
using cv::platform::ReadSmallFile;
using cv::platform::ReplaceSmallFile;
using cv::platform::SmallFileStatus;

TEST(WinSmallFilesTest, ReadsOnlyARegularFileWithinTheLimit) {
  cvtest::TempDir tmp;
  const auto file = tmp.path() / "launcher.cfg";
  // The text is 21 bytes long, counting the carriage return and the line feed. The limits 21 and
  // 20 below rest on that: a file exactly as long as the limit is read, and one byte over is
  // refused.
  ASSERT_TRUE(cvtest::WriteFileText(file, "server_host=example\r\n"));
  struct Case {
    std::filesystem::path path;
    std::size_t limit;
    SmallFileStatus status;
  };
  const Case cases[] = {
      {file, 1024, SmallFileStatus::kRead},
      {file, 21, SmallFileStatus::kRead},
      {file, 20, SmallFileStatus::kTooLarge},
      {tmp.path(), 1024, SmallFileStatus::kFolder},
      {tmp.path() / "missing", 1024, SmallFileStatus::kMissing},
      {tmp.path() / "missing" / "deeper", 1024, SmallFileStatus::kMissing},
  };
  for (const Case& c : cases) {
    // None of these paths is a link, so both rules must give the same answer.
    for (LinkRule rule : {LinkRule::kFollow, LinkRule::kRefuse}) {
      auto read = ReadSmallFile(c.path, c.limit, rule);
      EXPECT_EQ(read.status, c.status) << c.path.string() << " limit " << c.limit;
      if (c.status == SmallFileStatus::kRead)
        EXPECT_EQ(read.content, "server_host=example\r\n");
      else
        EXPECT_TRUE(read.content.empty());
    }
  }
  // The null device can be named like a file but isn't a regular one, so it needs a status of its
  // own rather than an empty read.
  EXPECT_EQ(ReadSmallFile("\\\\.\\NUL", 1024, LinkRule::kFollow).status, SmallFileStatus::kNotRegularFile);
}

TEST(WinSmallFilesTest, ReplaceWritesWholeNewContentAndLeavesNoTemporaryFile) {
  cvtest::TempDir tmp;
  const auto file = tmp.path() / "saved_login.dat";
  std::string error;
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after "first".
  ASSERT_TRUE(ReplaceSmallFile(file, std::string("first\0bytes", 11), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(file), std::string("first\0bytes", 11));
  // The new text is shorter than the old, so any bytes left over from the first write would show
  // in the comparison.
  ASSERT_TRUE(ReplaceSmallFile(file, "second", &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(file), "second");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++entries;
  }
  // After two replacements only the target may remain; a leftover temporary file would make this
  // 2.
  EXPECT_EQ(entries, 1);

  EXPECT_FALSE(ReplaceSmallFile(tmp.path(), "x", &error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
  // Emptied so that the last check proves this second failure wrote its own message.
  error.clear();
  EXPECT_FALSE(ReplaceSmallFile(tmp.path() / "missing" / "file", "x", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
