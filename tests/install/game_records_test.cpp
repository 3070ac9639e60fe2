/*
 * Checks the helpers that read catalogue JSON, turn a slug into a game folder and archive path,
 * and judge from the installed mark whether a game is present or out of date. The fixture points
 * both the data home and the home directory at one temporary directory, so the paths the helpers
 * work out land under Games(). Tests put a program or mark there, call a reader or rule, and
 * compare the answer. The table tests reuse one folder, so their loops clear what the preceding
 * row left before setting up the next.
 */
#include "install/game_records.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/user_files.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using cv::Json;

class GameRecordsTest : public ::testing::Test {
 protected:
  GameRecordsTest() : dataHome_("XDG_DATA_HOME", tmp_.str()), home_("HOME", tmp_.str()) {}

  // Spelled out by hand instead of asking cv::GamesFolder(), so the folder test compares two
  // independent sources. The other tests write their files here and rely on the helpers looking in
  // the same place.
  fs::path Games() const { return tmp_.path() / "CorvessaVevururovazLauncher" / "games"; }

  // Must stay the first member: members are initialised in declaration order, and both environment
  // guards read tmp_.str(). Destruction runs the other way, so the guards go before the directory
  // object does.
  cvtest::TempDir tmp_;
  cvtest::ScopedEnv dataHome_;
  cvtest::ScopedEnv home_;
};

TEST_F(GameRecordsTest, EntryAndBuildReadersUseTheirDefaults) {
  // The unknown member x is there to show that extra members do not disturb the reader.
  auto full = cv::ReadGameEntry(Json::parse(R"({"slug":"g","name":"Game","latest_version":"1.2","x":1})"));
  EXPECT_EQ(full.slug, "g");
  EXPECT_EQ(full.name, "Game");
  EXPECT_EQ(full.latestVersion, "1.2");
  // A member of the wrong type counts as missing: the number 5 gives way to the slug, and a null
  // version becomes an empty string.
  auto sparse = cv::ReadGameEntry(Json::parse(R"({"slug":"g","name":5,"latest_version":null})"));
  EXPECT_EQ(sparse.name, "g") << "the name falls back to the slug";
  EXPECT_EQ(sparse.latestVersion, "");
  // A document that is not an object yields an empty entry rather than an exception.
  auto none = cv::ReadGameEntry(Json::parse("[1,2]"));
  EXPECT_EQ(none.slug, "");
  EXPECT_EQ(none.name, "");

  auto build = cv::ReadBuildInfo(Json::parse(R"({"url":"http://h/g.zip","checksum":"ab","version":"3"})"));
  EXPECT_EQ(build.url, "http://h/g.zip");
  EXPECT_EQ(build.checksum, "ab");
  EXPECT_EQ(build.version, "3");
  auto empty = cv::ReadBuildInfo(Json::parse(R"({"url":7})"));
  EXPECT_EQ(empty.url, "");
  EXPECT_EQ(empty.checksum, "");
  EXPECT_EQ(empty.version, "");

  EXPECT_TRUE(cv::BuildExists(Json::parse(R"({"url":""})"))) << "only the presence of url counts";
  EXPECT_TRUE(cv::BuildExists(Json::parse(R"({"url":null})")));
  EXPECT_FALSE(cv::BuildExists(Json::parse(R"({"checksum":"ab"})")));
  // An array holding the string "url" has no member of that name, so it does not count as a build.
  EXPECT_FALSE(cv::BuildExists(Json::parse(R"(["url"])")));
}

TEST_F(GameRecordsTest, GameFolderIsBelowTheGamesFolderOrRefused) {
  ASSERT_EQ(cv::GamesFolder(), Games());
  EXPECT_EQ(cv::GameFolder("mygame"), (Games() / "mygame").string());
  // The archive path is the folder path with .zip appended, which puts the archive beside the
  // folder and not inside it.
  EXPECT_EQ(cv::GameArchivePath((Games() / "mygame").string()), (Games() / "mygame").string() + ".zip");
  // A slug must be one plain folder name. Empty, "." and ".." would name the games folder or its
  // parent, either kind of slash would add path levels, and a colon is refused as in a drive
  // prefix.
  for (const char* slug : {"", ".", "..", "a/b", "../x", "a\\b", "C:", "c:game", "/abs"})
    EXPECT_FALSE(cv::GameFolder(slug).has_value()) << "slug '" << slug << "'";
  // Dots are refused only when they are the whole name; spaces and non-ASCII letters are accepted
  // too.
  EXPECT_TRUE(cv::GameFolder("..a").has_value());
  EXPECT_TRUE(cv::GameFolder("My Game é").has_value());
}

TEST_F(GameRecordsTest, InstalledVersionReadsTheFirstLineTrimmedAtTheEnd) {
  fs::path folder = Games() / "g";
  fs::create_directories(folder);
  struct Row {
    const char* content;
    const char* version;
  };
  // Only the text before the first newline counts, and only its end is trimmed. The third mark has
  // the first line "1.2  \r \r", which loses its spaces and carriage returns and gives "1.2"; the
  // "2.0" below is ignored. An empty first line gives "" even when a version follows.
  const Row rows[] = {
      {"1.2\r\n", "1.2"},    {"1.2", "1.2"},  {"1.2  \r \r\n2.0\n", "1.2"},
      {"  1.2 \n", "  1.2"}, {"\n1.2\n", ""}, {"", ""},
  };
  for (const Row& row : rows) {
    cvtest::WriteFileText(folder / ".installed_version", row.content);
    EXPECT_EQ(cv::ReadInstalledVersion(folder.string()), row.version) << "mark '" << row.content << "'";
  }
  // A missing mark reads the same as an empty one, so callers cannot tell the two apart by this
  // value.
  fs::remove(folder / ".installed_version");
  EXPECT_EQ(cv::ReadInstalledVersion(folder.string()), "");

  ASSERT_TRUE(cv::WriteInstalledMark(folder.string(), "2.5"));
  EXPECT_EQ(cvtest::ReadFileText(folder / ".installed_version"), "2.5\n");
  EXPECT_EQ(cv::ReadInstalledVersion(folder.string()), "2.5");
  // Writing a mark does not create the game folder; it has to exist already.
  EXPECT_FALSE(cv::WriteInstalledMark((folder / "missing").string(), "1"));
}

TEST_F(GameRecordsTest, InstallStateTable) {
  struct Row {
    const char* what;
    const char* slug;
    bool program;               // the folder holds <slug>.exe
    const char* mark;           // nullptr: no installed mark
    const char* latestVersion;  // nullptr: member missing
    cv::InstallState expected;
  };
  using S = cv::InstallState;
  // Versions are compared as text for equality, with no ordering: installed "1.10" against listed
  // "1.9" differs, so it is an available update. Without a program the mark is irrelevant, and an
  // empty version on either side means up to date.
  const Row rows[] = {
      {"no folder", "g", false, nullptr, "1.2", S::NotInstalled},
      {"mark but no program", "g", false, "1.2\n", "1.2", S::NotInstalled},
      {"program, no mark", "g", true, nullptr, "1.2", S::UpToDate},
      {"same version with CR LF", "g", true, "1.2\r\n", "1.2", S::UpToDate},
      {"newer in catalogue", "g", true, "1.2\r\n", "1.3", S::UpdateAvailable},
      {"empty latest_version", "g", true, "1.2\r\n", "", S::UpToDate},
      {"missing latest_version", "g", true, "1.2\r\n", nullptr, S::UpToDate},
      {"1.10 installed, 1.9 listed", "g", true, "1.10\n", "1.9", S::UpdateAvailable},
      {"trailing spaces trimmed", "g", true, "1.2   \n", "1.2", S::UpToDate},
      {"leading spaces count", "g", true, " 1.2\n", "1.2", S::UpdateAvailable},
      {"empty mark", "g", true, "\n", "1.2", S::UpToDate},
      {"refused slug", "..", true, "1.0\n", "1.2", S::NotInstalled},
      {"empty slug", "", true, "1.0\n", "1.2", S::NotInstalled},
  };
  for (const Row& row : rows) {
    // Rows with neither program nor mark need the folder itself to be absent, so the whole tree
    // goes.
    fs::remove_all(Games());
    // The files go into g whatever the row's slug is, so the refused and empty slugs must give
    // NotInstalled although a marked program exists.
    fs::path folder = Games() / "g";
    if (row.program || row.mark) fs::create_directories(folder);
    if (row.program) cvtest::WriteFileText(folder / "g.exe", "MZ");
    if (row.mark) cvtest::WriteFileText(folder / ".installed_version", row.mark);
    // The version member is added only when the row has one, which keeps a missing member distinct
    // from an empty string.
    Json entry = {{"slug", row.slug}};
    if (row.latestVersion) entry["latest_version"] = row.latestVersion;
    EXPECT_EQ(cv::GetInstallState(entry), row.expected) << row.what;
  }
}

TEST_F(GameRecordsTest, UpdateRuleComparesTheMarkWithWhatAnInstallRecords) {
  struct Row {
    const char* what;
    const char* mark;          // nullptr: no installed mark
    const char* buildVersion;  // "" : the build names no version
    const char* latestVersion;
    bool needsUpdate;
  };
  // The mark is compared with the build's version, or with the catalogue's if the build has none.
  // Mark "1.1" with build "1.0" and catalogue "1.1" therefore needs an update. A missing mark
  // counts as "", which matches only when neither side names a version.
  const Row rows[] = {
      {"same version", "1.0\n", "1.0", "0.9", false},
      {"newer build", "0.9\n", "1.0", "1.0", true},
      {"the build's version wins over the catalogue's", "1.1\n", "1.0", "1.1", true},
      {"no mark, a versioned build", nullptr, "1.0", "", true},
      {"empty mark, a versioned build", "\n", "1.0", "1.0", true},
      {"no mark, no version anywhere", nullptr, "", "", false},
      {"build without version, installed at the catalogue's version", "1.0\r\n", "", "1.0", false},
      {"build without version, the catalogue moved on", "1.0\n", "", "1.1", true},
      {"build without version, no catalogue version, a marked game", "1.0\n", "", "", true},
      {"1.10 installed, 1.9 built", "1.10\n", "1.9", "", true},
      {"leading spaces count", " 1.0\n", "1.0", "", true},
      {"trailing spaces do not", "1.0  \n", "1.0", "", false},
  };
  fs::path folder = Games() / "g";
  fs::create_directories(folder);
  for (const Row& row : rows) {
    // Each pass ends by writing a mark, so it has to go before a row that expects none.
    fs::remove(folder / ".installed_version");
    if (row.mark) cvtest::WriteFileText(folder / ".installed_version", row.mark);
    cv::GameEntry game;
    game.slug = "g";
    game.latestVersion = row.latestVersion;
    cv::BuildInfo build;
    build.version = row.buildVersion;
    EXPECT_EQ(cv::NeedsUpdate(folder.string(), game, build), row.needsUpdate) << row.what;
    // A caller that has only the slug may leave the entry out when the rule
    // says it does not count.
    EXPECT_EQ(cv::RecordedVersionNeedsEntry(build), *row.buildVersion == '\0') << row.what;
    if (!cv::RecordedVersionNeedsEntry(build)) {
      cv::GameEntry slugOnly;
      slugOnly.slug = "g";
      EXPECT_EQ(cv::NeedsUpdate(folder.string(), slugOnly, build), row.needsUpdate)
          << row.what << ", slug only";
    }

    // Whatever the versions, the mark an install of this build writes
    // satisfies the rule: the next start does not install it again.
    ASSERT_TRUE(cv::WriteInstalledMark(folder.string(), cv::RecordedVersion(game, build)));
    EXPECT_FALSE(cv::NeedsUpdate(folder.string(), game, build)) << row.what << ", once installed";
  }
  cv::GameEntry game;
  game.latestVersion = "2.0";
  cv::BuildInfo build;
  EXPECT_EQ(cv::RecordedVersion(game, build), "2.0");
  build.version = "3.0";
  EXPECT_EQ(cv::RecordedVersion(game, build), "3.0");
}

}  // namespace
