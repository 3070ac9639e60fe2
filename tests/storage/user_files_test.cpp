/*
 * Checks where the per-user folders land and how the list of seen achievements is read, extended
 * and left alone when something else stands in its place. The tests steer the code under test
 * through HOME, XDG_DATA_HOME and TMPDIR, which ScopedEnv points at temporary folders or which are
 * removed altogether. The list tests share a fixture that does this once per test; they put raw
 * bytes at the list's path, call the load and append functions, and compare the parsed set or the
 * exact text on disk.
 */
#include "storage/user_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Only an absolute XDG_DATA_HOME counts. Unset, relative and empty values all lead to .local/share
// under HOME, so three of the four rows expect the same base.
TEST(UserFoldersTest, FollowTheUsersLocalDataFolder) {
  cvtest::TempDir home;
  cvtest::TempDir data;
  cvtest::ScopedEnv homeEnv("HOME", home.str());
  struct Row {
    const char* name;
    std::optional<std::string> xdgDataHome;  // nothing: unset
    fs::path base;
  };
  const std::vector<Row> rows = {
      {"absolute XDG_DATA_HOME", data.str(), data.path()},
      {"XDG_DATA_HOME unset", std::nullopt, home.path() / ".local" / "share"},
      {"relative XDG_DATA_HOME is ignored", std::string("relative/share"), home.path() / ".local" / "share"},
      {"empty XDG_DATA_HOME is ignored", std::string(""), home.path() / ".local" / "share"},
  };
  for (const Row& row : rows) {
    std::optional<cvtest::ScopedEnv> env;
    if (row.xdgDataHome) {
      env.emplace("XDG_DATA_HOME", *row.xdgDataHome);
    } else {
      // ScopedEnv takes a value, so the unset row first sets an empty one through it and then
      // removes the variable. Without the unsetenv this row would only repeat the empty one.
      env.emplace("XDG_DATA_HOME", "");
      unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(cv::GamesFolder(), row.base / "CorvessaVevururovazLauncher" / "games") << "row: " << row.name;
    EXPECT_EQ(cv::LauncherDataFolder(), row.base / "CorvessaVevururovazLauncher") << "row: " << row.name;
  }
  // The first row is the one whose base lies in this folder, so a getter that created what it
  // returns would have left its mark here.
  EXPECT_FALSE(fs::exists(data.path() / "CorvessaVevururovazLauncher"))
      << "asking for a folder creates nothing";
}

TEST(UserFoldersTest, EmptyWhenThereIsNoLocalDataFolder) {
  // Both guards come before the unsetenv calls; in the other order they would define the variables
  // again, as empty strings.
  cvtest::ScopedEnv homeEnv("HOME", "");
  cvtest::ScopedEnv dataEnv("XDG_DATA_HOME", "");
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(cv::GamesFolder().empty());
  EXPECT_TRUE(cv::LauncherDataFolder().empty());
  EXPECT_FALSE(cv::LoadSavedSignIn());
  EXPECT_FALSE(cv::LoadSeenAchievements().anyRead);
  // These two calls return nothing to check. The test holds as long as they neither throw nor
  // crash without a folder to work in.
  cv::AppendSeenAchievement("game:code");  // silent
  cv::DeleteSavedSignIn();                 // silent
}

TEST(UserFoldersTest, TempFolderIsTheSystemsTemporaryFolder) {
  cvtest::TempDir tmp;
  cvtest::ScopedEnv env("TMPDIR", tmp.str());
  EXPECT_EQ(cv::TempFolder(), tmp.path());
}

// The order of the members matters: env_ is initialised from data_, so data_ has to be declared
// first.
class SeenListTest : public ::testing::Test {
 protected:
  fs::path ListFile() const { return data_.path() / "CorvessaVevururovazLauncher" / "seen_achievements.txt"; }
  void WriteList(const std::string& text) {
    fs::create_directories(ListFile().parent_path());
    // A failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(cvtest::WriteFileText(ListFile(), text));
  }

  cvtest::TempDir data_;
  cvtest::ScopedEnv env_{"XDG_DATA_HOME", data_.str()};
};

TEST_F(SeenListTest, MissingFileReadsNothing) {
  const cv::SeenAchievements seen = cv::LoadSeenAchievements();
  EXPECT_TRUE(seen.entries.empty());
  EXPECT_FALSE(seen.anyRead);
}

// Spaces and CRs are cut from the end of a line, tabs are not, and nothing is cut from its start.
// "alpha:first_win  \r " loses its last four characters, while "\tbeta:y\t" stays whole. Lines
// left empty by this are dropped.
TEST_F(SeenListTest, ReadsEntriesAsTheTableSays) {
  const std::set<std::string> two = {"alpha:first_win", "beta:all_stars"};
  struct Row {
    const char* name;
    std::string text;
    std::set<std::string> entries;
  };
  const std::vector<Row> rows = {
      {"bare LF", "alpha:first_win\nbeta:all_stars\n", two},
      {"CR LF", "alpha:first_win\r\nbeta:all_stars\r\n", two},
      {"trailing blanks and CRs", "alpha:first_win  \r \nbeta:all_stars \r\r\n", two},
      {"blank lines", "\n\nalpha:first_win\n \r\n\r\nbeta:all_stars\n\n", two},
      {"duplicates collapse", "alpha:first_win\nbeta:all_stars\nalpha:first_win\r\n", two},
      {"no line end at the end", "alpha:first_win\nbeta:all_stars", two},
      {"leading blanks and tabs are part of the entry", " alpha:x\n\tbeta:y\t\n", {" alpha:x", "\tbeta:y\t"}},
      {"only blank lines", "\n \r\n  \n", {}},
      {"empty file", "", {}},
  };
  for (const Row& row : rows) {
    WriteList(row.text);
    const cv::SeenAchievements seen = cv::LoadSeenAchievements();
    EXPECT_EQ(seen.entries, row.entries) << "row: " << row.name;
    // anyRead follows the entries and not the file: one with only blank lines reports false, like
    // a missing one.
    EXPECT_EQ(seen.anyRead, !row.entries.empty()) << "row: " << row.name;
  }
}

// Appending does not look for duplicates. The third call adds a third line, and loading folds the
// three lines into two entries.
TEST_F(SeenListTest, AppendCreatesTheFolderAndOnlyGrows) {
  ASSERT_FALSE(fs::exists(ListFile().parent_path()));
  cv::AppendSeenAchievement("alpha:first_win");
  cv::AppendSeenAchievement("beta:all_stars");
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "alpha:first_win\nbeta:all_stars\n");
  cv::AppendSeenAchievement("alpha:first_win");
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "alpha:first_win\nbeta:all_stars\nalpha:first_win\n");
  const cv::SeenAchievements seen = cv::LoadSeenAchievements();
  EXPECT_EQ(seen.entries, (std::set<std::string>{"alpha:first_win", "beta:all_stars"}));
  EXPECT_TRUE(seen.anyRead);
}

TEST_F(SeenListTest, AppendAfterAWindowsWrittenList) {
  WriteList("alpha:first_win\r\n");
  cv::AppendSeenAchievement("beta:all_stars");
  EXPECT_EQ(cv::LoadSeenAchievements().entries, (std::set<std::string>{"alpha:first_win", "beta:all_stars"}));
}

// A file in the folder's place stops the append even for root, which permission bits would not.
TEST_F(SeenListTest, AppendFailureIsSilent) {
  // The data folder's place is taken by a file: nothing can be created there.
  ASSERT_TRUE(cvtest::WriteFileText(ListFile().parent_path(), "in the way"));
  cv::AppendSeenAchievement("alpha:first_win");
  EXPECT_FALSE(cv::LoadSeenAchievements().anyRead);
}

// The append has to end the broken line first, or the two entries would merge into
// "beta:all_stgamma:x". The broken line itself is kept.
TEST_F(SeenListTest, AppendAfterAListCutOffMidLineStartsANewLine) {
  WriteList("alpha:first_win\nbeta:all_st");
  cv::AppendSeenAchievement("gamma:x");
  EXPECT_EQ(cvtest::ReadFileText(ListFile()), "alpha:first_win\nbeta:all_st\ngamma:x\n");
}

// The link leads to a valid list, so following it would show as anyRead being true. The last check
// also rules out an append that replaces the link with a new file.
TEST_F(SeenListTest, ALinkPlantedAtTheListIsNeitherReadNorWrittenThrough) {
  cvtest::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "notes.txt";
  ASSERT_TRUE(cvtest::WriteFileText(victim, "alpha:first_win\n"));
  fs::create_directories(ListFile().parent_path());
  fs::create_symlink(victim, ListFile());
  EXPECT_FALSE(cv::LoadSeenAchievements().anyRead);
  cv::AppendSeenAchievement("beta:all_stars");
  EXPECT_EQ(cvtest::ReadFileText(victim), "alpha:first_win\n");
  EXPECT_TRUE(fs::is_symlink(ListFile()));
}

// A plain blocking open of a FIFO with no writer waits forever, and /dev/zero has no end, so a
// hang here is a failure too.
TEST_F(SeenListTest, OddFilesAtTheListReadAsNoListAndAreLeftAlone) {
  const cvtest::OddFile kinds[] = {cvtest::OddFile::kFolder, cvtest::OddFile::kFifo,
                                   cvtest::OddFile::kLinkToDevZero, cvtest::OddFile::kHugeFile};
  fs::create_directories(ListFile().parent_path());
  for (cvtest::OddFile kind : kinds) {
    SCOPED_TRACE(cvtest::OddFileName(kind));
    fs::remove_all(ListFile());
    ASSERT_TRUE(cvtest::MakeOddFile(ListFile(), kind));
    // symlink_status looks at the link itself, so a link swapped for a file would change the type.
    const fs::file_status before = fs::symlink_status(ListFile());
    EXPECT_FALSE(cv::LoadSeenAchievements().anyRead);
    cv::AppendSeenAchievement("alpha:first_win");
    EXPECT_EQ(fs::symlink_status(ListFile()).type(), before.type());
  }
}

}  // namespace
