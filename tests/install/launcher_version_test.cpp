/*
 * Checks how the published version file is split at white space into a version and a checksum,
 * with later words ignored. Each row is written to a file, read back and compared, and a missing
 * file must give two empty strings. The reader does not validate: even "SUM" passes as a checksum.
 */
#include "install/launcher_version.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

TEST(ReadLauncherVersionFile, ReadsTwoTokensAndDropsAByteOrderMark) {
  cvtest::TempDir dir;
  struct Row {
    std::string text;
    std::string version;
    std::string checksum;
  } rows[] = {
      {"0.41\n", "0.41", ""},
      {"\xEF\xBB\xBF"
       "0.41\r\n",
       "0.41", ""},
      {"0.42 abc123\n", "0.42", "abc123"},
      {"  \t0.42\n\n\tSUM  trailing words\n", "0.42", "SUM"},
      {"", "", ""},
      {"\xEF\xBB\xBF", "", ""},
      {"\xEF\xBB\xBF\n0.41", "", "0.41"},
      {"\xEF\xBB", "\xEF\xBB", ""},
      {"0.41 \xEF\xBB\xBF"
       "abc",
       "0.41",
       "\xEF\xBB\xBF"
       "abc"},
      // A mark that is not at the very start of the file stays.
      {" \xEF\xBB\xBF"
       "0.41\n",
       "\xEF\xBB\xBF"
       "0.41",
       ""},
  };
  for (const Row& row : rows) {
    const auto file = dir.path() / "v.txt";
    ASSERT_TRUE(cvtest::WriteFileText(file, row.text));
    const cv::PublishedLauncherVersion got = cv::ReadLauncherVersionFile(file);
    EXPECT_EQ(got.version, row.version) << ::testing::PrintToString(row.text);
    EXPECT_EQ(got.checksum, row.checksum) << ::testing::PrintToString(row.text);
  }
  const cv::PublishedLauncherVersion missing = cv::ReadLauncherVersionFile(dir.path() / "absent.txt");
  EXPECT_EQ(missing.version, "");
  EXPECT_EQ(missing.checksum, "");
}

}  // namespace
