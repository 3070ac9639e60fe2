/*
 * Builds small game folders on disk and checks which program cv::FindGameExecutable picks in each.
 * Two of the tests are tables: ExpectLayouts has MakeLayout create every row in a folder of its
 * own, runs the search and compares the path found. The other two need a link to an outside folder
 * or a locked folder, so they set up the disk themselves. Together the rows fix an order: names
 * made from the slug, then a lone program in the client folder, then a walk of the tree in sorted
 * order that passes over auxiliary programs.
 */
#include "launch/game_executable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Builds a layout under `folder`: "dir/" makes a folder, "name -> target" a
// symbolic link, anything else a file.
void MakeLayout(const fs::path& folder, const std::vector<std::string>& items) {
  fs::create_directories(folder);
  for (const std::string& item : items) {
    // Looked for before the trailing slash, so a link whose target ends in a slash is still made
    // as a link. For "game.exe -> real.bin" the arrow is at 8, so the link's name is the first 8
    // characters and the target starts at 12.
    size_t arrow = item.find(" -> ");
    if (arrow != std::string::npos) {
      fs::path link = folder / item.substr(0, arrow);
      fs::create_directories(link.parent_path());
      // The target is stored as written and need not exist: a relative one is resolved from the
      // link's own folder, and "missing.bin" leaves the dangling link that one row wants.
      fs::create_symlink(item.substr(arrow + 4), link);
    } else if (item.back() == '/') {
      fs::create_directories(folder / item);
    } else {
      fs::create_directories((folder / item).parent_path());
      // Every file gets the same two bytes, readme.txt included, so a row can tell files apart
      // only by name, place and kind.
      cvtest::WriteFileText(folder / item, "MZ");
    }
  }
}

struct Layout {
  const char* what;
  const char* slug;
  std::vector<std::string> items;
  const char* expected;  // relative to the folder; "" = no answer
};

// Makes each layout in a folder of its own and expects its answer.
void ExpectLayouts(const std::vector<Layout>& rows) {
  cvtest::TempDir tmp;
  int n = 0;
  for (const Layout& row : rows) {
    fs::path folder = tmp.path() / ("g" + std::to_string(n++));
    MakeLayout(folder, row.items);
    auto found = cv::FindGameExecutable(folder.string(), row.slug);
    // An empty expected string stands for no answer, which value_or below turns into the same
    // empty string. make_preferred gives the expected path the platform's separators, as the two
    // are compared as text.
    std::string expected = *row.expected ? (folder / row.expected).make_preferred().string() : "";
    EXPECT_EQ(found.value_or(""), expected) << row.what;
  }
}

TEST(FindGameExecutableTest, LayoutTable) {
  // Where several programs qualify in the walk, sorted order decides. In the row with two client
  // programs neither is the lone one, and b.exe wins because "b.exe" sorts before "client"; "Zeta"
  // comes before "alpha.exe" because upper-case letters have smaller byte values.
  const std::vector<Layout> rows = {
      {"client name first",
       "mygame",
       {"client/mygame_client.exe", "client/mygame.exe"},
       "client/mygame_client.exe"},
      {"client plain name", "mygame", {"client/mygame.exe", "mygame_client.exe"}, "client/mygame.exe"},
      {"top client name", "mygame", {"mygame_client.exe", "mygame.exe"}, "mygame_client.exe"},
      {"top slug name beats a crowded client folder",
       "mygame",
       {"mygame.exe", "client/a.exe", "client/b.exe"},
       "mygame.exe"},
      {"single program in client, upper-case extension",
       "g",
       {"client/Game.EXE", "z.exe"},
       "client/Game.EXE"},
      {"client program beside non-programs",
       "g",
       {"client/readme.txt", "client/run.exe", "a.exe"},
       "client/run.exe"},
      {"uninstaller never chosen", "g", {"unins000.exe", "sub/game.exe"}, "sub/game.exe"},
      {"only auxiliary programs",
       "g",
       {"unins000.exe", "gamepad_config.exe", "UNZIP.EXE", "Bundle_Audio.exe", "tools/audio_vault.Exe"},
       ""},
      {"no .exe files", "g", {"game.bin", "readme.txt", ".exe", "exe", "game.exe.bak"}, ""},
      {"slug of an auxiliary name", "unzip", {"unzip.exe"}, ""},
      {"slug of an auxiliary name, another program", "unzip", {"unzip.exe", "play.exe"}, "play.exe"},
      {"empty slug skips the names", "", {".exe", "client/x.exe", "a.exe"}, "client/x.exe"},
      {"upper-case folder sorts before lower-case names",
       "g",
       {"alpha.exe", "Zeta/game.exe"},
       "Zeta/game.exe"},
      {"two client programs fall through to the walk",
       "g",
       {"client/c.exe", "client/a.exe", "b.exe"},
       "b.exe"},
      {"a case-blind auxiliary name is still skipped", "unzip", {"UnZip.exe", "b/play.exe"}, "b/play.exe"},
      {"a folder named like the program is no program", "mygame", {"mygame.exe/", "x.exe"}, "x.exe"},
      {"client that is a file", "g", {"client", "b/b.exe"}, "b/b.exe"},
      {"deep program", "g", {"a/b/c/d/e.exe", "a/b/readme"}, "a/b/c/d/e.exe"},
      {"slug with a separator skips the names", "../outside", {"z.exe"}, "z.exe"},
  };
  ExpectLayouts(rows);
  cvtest::TempDir tmp;
  EXPECT_FALSE(cv::FindGameExecutable((tmp.path() / "missing").string(), "mygame").has_value());
  EXPECT_FALSE(cv::FindGameExecutable((tmp.path() / "missing").string(), "").has_value());
}

// Layouts of a file system that tells letter case apart: names that differ
// from the slug's or from each other in case alone, and symbolic links.
TEST(FindGameExecutableTest, CaseSensitiveLayoutsWithLinks) {
  // Some rows add a decoy that the sorted walk would reach first: "Other/z.exe" sorts before
  // "mygame.exe", so the right answer shows that the name rule matched despite the case. Exact
  // case only decides between spellings of one name: client/Mirewold.exe still beats
  // mirewold_client.exe, which is later in the list of names.
  ExpectLayouts({
      {"rule one ignores letter case", "MyGame", {"mygame.exe", "Other/z.exe"}, "mygame.exe"},
      {"the slug's program beside a prerequisites installer",
       "mirewold",
       {"Mirewold.exe", "Engine/Redist/PrereqSetup_x64.exe"},
       "Mirewold.exe"},
      {"client folder and names in other case",
       "mirewold",
       {"Client/MIREWOLD_Client.EXE", "Client/Mirewold.exe", "Engine/a.exe"},
       "Client/MIREWOLD_Client.EXE"},
      {"a case-blind match keeps the order of the four names",
       "mirewold",
       {"client/Mirewold.exe", "mirewold_client.exe"},
       "client/Mirewold.exe"},
      {"single program in a client folder in other case", "g", {"CLIENT/run.exe", "a.exe"}, "CLIENT/run.exe"},
      {"the name as given wins over one in other case",
       "mirewold",
       {"MIREWOLD.exe", "mirewold.exe"},
       "mirewold.exe"},
      {"names in other case come in byte order",
       "mirewold",
       {"mireWold.exe", "MireWold.exe", "a/a.exe"},
       "MireWold.exe"},
      {"a folder in other case is no program",
       "mirewold",
       {"MIREWOLD.exe/", "Mirewold.exe/x.exe"},
       "Mirewold.exe/x.exe"},
      {"a link to a file counts", "g", {"real.bin", "game.exe -> real.bin"}, "game.exe"},
      {"a dangling link is no program", "g", {"game.exe -> missing.bin"}, ""},
  });
}

TEST(FindGameExecutableTest, LinksToFoldersAreNotFollowed) {
  cvtest::TempDir tmp;
  MakeLayout(tmp.path() / "elsewhere", {"evil.exe"});
  fs::path folder = tmp.path() / "game";
  // The link sorts before the play.exe added later, so a search that followed it would return
  // evil.exe in both checks.
  MakeLayout(folder, {"data/readme.txt", "linked -> " + (tmp.path() / "elsewhere").string()});
  EXPECT_FALSE(cv::FindGameExecutable(folder.string(), "g").has_value());
  MakeLayout(folder, {"play.exe"});
  EXPECT_EQ(cv::FindGameExecutable(folder.string(), "g").value_or(""), (folder / "play.exe").string());
}

TEST(FindGameExecutableTest, FoldersWithoutPermissionAreSkipped) {
  cvtest::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::path folder = tmp.path() / "game";
  MakeLayout(folder, {"a_locked/a.exe", "b/b.exe"});
  // Sorts before "b", so the search meets the locked folder first and must carry on past it.
  fs::permissions(folder / "a_locked", fs::perms::none);
  // The permission check only binds an unprivileged user, so the search runs
  // in a child that has given up root when the tests run as root.
  const std::optional<std::string> found = cvtest::RunUnprivileged(
      [&] { return cv::FindGameExecutable(folder.string(), "g").value_or("<none>"); });
  ASSERT_TRUE(found.has_value()) << "the child could not drop its rights";
  EXPECT_EQ(*found, (folder / "b/b.exe").string());
}

}  // namespace
