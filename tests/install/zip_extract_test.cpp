/*
 * Exercises cv::ExtractZip on real archives, checking the files it leaves and the error text it
 * gives. A fixture test has a Python script or the zip tool build an archive, may spoil its bytes,
 * extracts it into dest_ and then looks at the disk. Sources, archives and target share one
 * temporary folder, so an entry that climbs out of the target lands where a test can look for it.
 * Extraction keeps unrelated files already in the target, so loops that extract repeatedly empty
 * dest_ first. The last test covers cv::FormatSize, whose output is part of the failure text.
 */
#include "install/zip_extract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "install/program_files.h"
#include "install/tool_runner.h"
#include "platform/disk_space.h"
#include "platform/process.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Offers three ways to get an archive: PyZip for entries described in JSON, InfoZip for real files
// with their modes, times and links, and CraftedZip for headers that do not match the data.
class ZipExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    // Only names the target, two levels below tmp_. A name such as ../evil.txt would therefore
    // land in tmp_/games, still inside the temporary folder.
    dest_ = tmp_.path() / "games" / "mygame";
  }

  fs::path work() const { return tmp_.path() / "work"; }

  // An archive written by Python's zipfile.
  std::string PyZip(const std::string& name, const json& entries) {
    // The entries travel in a file, which keeps data of several megabytes off the command line
    // with its limited length. dump() throws on text that is not valid UTF-8, so arbitrary bytes
    // have to go through InfoZip instead.
    fs::path listing = tmp_.path() / (name + ".json");
    cvtest::WriteFileText(listing, entries.dump());
    fs::path out = tmp_.path() / name;
    int rc = cvtest::RunTool({"python3", std::string(CV_SOURCE_DIR) + "/tests/install/make_zip.py",
                              out.string(), listing.string()});
    // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. After a
    // failure the path is still returned and the test goes on.
    EXPECT_EQ(rc, 0) << "make_zip.py failed for " << name;
    return out.string();
  }

  // An archive written by Info-ZIP zip from the files under work(); `args`
  // follow the archive name.
  std::string InfoZip(const std::string& name, std::vector<std::string> args) {
    fs::path out = tmp_.path() / name;
    // The tool runs inside work(), so the entry names are relative to it. zip adds to an archive
    // that already exists, so contents that are to stand alone need a name not used before in the
    // same test.
    std::vector<std::string> cmd = {"zip", "-q", out.string()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    EXPECT_EQ(cvtest::RunTool(cmd, work().string()), 0) << "zip failed for " << name;
    return out.string();
  }

  // An archive whose headers lie, written by make_crafted_zip.py.
  std::string CraftedZip(const std::string& kind) {
    // The kind serves both as the script's argument and as the archive's name, so each kind has
    // its own file.
    fs::path out = tmp_.path() / (kind + ".zip");
    int rc = cvtest::RunTool(
        {"python3", std::string(CV_SOURCE_DIR) + "/tests/install/make_crafted_zip.py", out.string(), kind});
    EXPECT_EQ(rc, 0) << "make_crafted_zip.py failed for " << kind;
    return out.string();
  }

  // Runs ExtractZip on another thread; when it has not returned after ten
  // seconds, `unblock` is called so that the test can fail instead of hang.
  bool ExtractWithin10s(const std::string& zip, std::string* error, const std::function<void()>& unblock) {
    // The lambda uses the caller's variables by reference. That holds because get() below waits
    // for the thread before this function returns.
    auto result = std::async(std::launch::async, [&] { return cv::ExtractZip(zip, dest_.string(), error); });
    if (result.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << "the extraction blocked";
      // Has to make the blocked call return. Otherwise get() would wait forever, and so would the
      // future's destructor, which waits for a task started by std::async.
      unblock();
    }
    return result.get();
  }

  cvtest::TempDir tmp_;
  // The folder handed to ExtractZip. SetUp does not create it, so a test that needs earlier
  // contents there makes it first.
  fs::path dest_;
};

// The six-part text of an entry that could not be written, with the free
// space figure left out (it moves between two queries).
void ExpectWriteFailure(const std::string& error, const std::string& firstLine, const fs::path& to,
                        const std::string& needs) {
  // The text is compared as a fixed start and a fixed end around the free space figure.
  const std::string start = firstLine + "\n  to: " + to.string() + "\n  free space there: ";
  EXPECT_EQ(error.rfind(start, 0), 0u) << error;
  const std::string end =
      "\n  that file needs: " + needs + "\n  If the game is running, close it and try again.";
  // Guards the subtraction below, which would wrap around for a text shorter than the expected
  // end. A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_GE(error.size(), end.size()) << error;
  EXPECT_EQ(error.substr(error.size() - end.size()), end) << error;
  // Four line breaks mean exactly five lines, so nothing extra can hide between the start and the
  // end compared above.
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 4) << error;
}

TEST_F(ZipExtractTest, EmptyArchiveSucceedsAndWritesNothing) {
  std::string zip = PyZip("empty.zip", json::array());
  // Preset so that the check below shows success clearing the text, not merely leaving it alone.
  std::string error = "stale";
  EXPECT_TRUE(cv::ExtractZip(zip, dest_.string(), &error));
  EXPECT_EQ(error, "");
  // is_empty throws for a path that does not exist, so this also requires the target folder to be
  // made for an archive without entries.
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(ZipExtractTest, InfoZipFolderEntryAndFileInside) {
  fs::create_directories(work() / "data" / "maps");
  cvtest::WriteFileText(work() / "data" / "maps" / "one.map", std::string(100000, 'm'));
  cvtest::WriteFileText(work() / "readme.txt", "hello\n");
  // With -r, zip also writes entries for data/ and data/maps/ themselves, so here the folders are
  // announced by the archive.
  std::string zip = InfoZip("game.zip", {"-r", "data", "readme.txt"});
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "data" / "maps" / "one.map"), std::string(100000, 'm'));
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "readme.txt"), "hello\n");
}

TEST_F(ZipExtractTest, FileWithoutItsFolderEntryCreatesTheFolders) {
  // The only entry is the file, and dest_ does not exist yet, so dest_, deep and er must all be
  // made on its account.
  std::string zip = PyZip("nofolder.zip", json::array({{{"name", "deep/er/file.txt"}, {"data", "abc"}}}));
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "deep" / "er" / "file.txt"), "abc");
}

TEST_F(ZipExtractTest, OverwritesFilesAndLeavesOthersInPlace) {
  fs::create_directories(dest_);
  // Longer than the new content on purpose: writing 3 bytes over 5000 without cutting the file
  // would leave 4997 old ones behind, and the comparison below would show it.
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
  // A zip reader starts from the record at the end of the file, which this cut removes. The
  // archive thus fails on opening, before any entry is looked at.
  fs::resize_file(zip, fs::file_size(zip) / 2);
  std::string error;
  EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
  EXPECT_EQ(error, "the downloaded archive could not be opened; it may be incomplete");
  EXPECT_FALSE(fs::exists(dest_ / "big.bin"));
  EXPECT_TRUE(fs::exists(zip)) << "the archive is never deleted here";

  // A missing archive gives the same text as a cut one.
  EXPECT_FALSE(cv::ExtractZip((tmp_.path() / "nothing.zip").string(), dest_.string(), &error));
  EXPECT_EQ(error, "the downloaded archive could not be opened; it may be incomplete");
}

TEST_F(ZipExtractTest, CorruptEntryFailsWithLibraryTextAndTheSixParts) {
  // The entry holding this is stored uncompressed, so its text can be found as it stands in the
  // archive's bytes.
  const std::string marker = "CORRUPTME-0123456789-CORRUPTME";
  std::string zip =
      PyZip("corrupt.zip", json::array({{{"name", "first.txt"}, {"data", "fine"}},
                                        {{"name", "data/payload.bin"}, {"data", marker}, {"stored", true}}}));
  std::string bytes = cvtest::ReadFileText(zip);
  size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Turns the second R of CORRUPTME into r. The length and all headers stay valid, so the stored
  // CRC is the only thing that no longer fits.
  bytes[at + 3] ^= 0x20;
  cvtest::WriteFileText(zip, bytes);

  std::string error;
  EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "first.txt"), "fine") << "entries before the failure stay";
  std::string expectedStart =
      "could not write data/payload.bin (CRC error)\n  to: " + (dest_ / "data" / "payload.bin").string() +
      "\n  free space there: ";
  EXPECT_EQ(error.rfind(expectedStart, 0), 0u) << error;
  // The marker has 30 characters, so the size shown is "30.0 bytes".
  std::string expectedEnd = "\n  that file needs: " + cv::FormatSize(marker.size()) +
                            "\n  If the game is running, close it and try again.";
  // Keeps the subtraction in the next check from wrapping around when the text is too short.
  ASSERT_GE(error.size(), expectedEnd.size());
  EXPECT_EQ(error.substr(error.size() - expectedEnd.size()), expectedEnd) << error;
}

// Parses "N.N UNIT" back into bytes, to compare free-space figures that may
// move a little between two queries.
double ParseSize(const std::string& text) {
  // "1.5 KB" gives 1536. Text that does not hold a number and a unit gives -1, and a unit other
  // than KB, MB or GB, such as "bytes", counts as 1. The width 15 leaves room in the buffer for
  // the closing zero.
  double v = 0;
  char unit[16] = {};
  if (std::sscanf(text.c_str(), "%lf %15s", &v, unit) != 2) return -1;
  std::string u = unit;
  double scale = u == "KB" ? 1024.0 : u == "MB" ? 1024.0 * 1024 : u == "GB" ? 1024.0 * 1024 * 1024 : 1.0;
  return v * scale;
}

// Runs a program from the very path the archive wants to write, then checks all five lines of the
// error, including the free space figure that other tests leave out.
TEST_F(ZipExtractTest, TargetHeldByARunningProgramFailsAfterRetriesWithTheRunningLine) {
  fs::create_directories(dest_);
  fs::path held = dest_ / "game.bin";
  const cvtest::IdleProgram idle = cvtest::IdleProgramFile();
  // A copy is run, not the original, because the busy file must be the one at the entry's target
  // path.
  fs::copy_file(idle.file, held);
  std::string startError;
  std::optional<cv::platform::ChildProcess> child =
      cv::platform::ChildProcess::Start(held.string(), idle.arguments, dest_.string(), &startError);
  ASSERT_TRUE(child) << startError;
  // Ends the program on every way out of the test, including a failed ASSERT. It is declared after
  // child, so it is destroyed first, while the reference it holds is still valid.
  struct Reaper {
    cv::platform::ChildProcess& child;
    ~Reaper() {
      if (auto hold = cv::platform::ProcessRef::Open(child.id())) hold->Kill();
      child.Wait();
    }
  } reaper{*child};
  // Extraction must not start earlier: until the file counts as in use, it could simply be
  // overwritten and the expected failure would not come.
  ASSERT_TRUE(cvtest::WaitFor([&] { return cv::IsFileInUse(held.string()); })) << "the copy never started";

  cvtest::WriteFileText(work() / "game.bin", std::string(4096, 'g'));
  std::string zip = InfoZip("held.zip", {"game.bin"});
  std::string error;
  EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));

  std::vector<std::string> lines;
  // Splits at each line break and keeps the piece after the last one, so four breaks give five
  // lines. When no break is left, nl is npos and substr just takes the rest.
  for (size_t start = 0;;) {
    size_t nl = error.find('\n', start);
    lines.push_back(error.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << error;
  EXPECT_EQ(lines[0], "could not write game.bin (" + cvtest::RunningProgramFileWriteError() + ")");
  EXPECT_EQ(lines[1], "  to: " + held.string());
  const std::string freePrefix = "  free space there: ";
  ASSERT_EQ(lines[2].rfind(freePrefix, 0), 0u) << error;
  double shown = ParseSize(lines[2].substr(freePrefix.size()));
  double actual = static_cast<double>(cv::platform::AvailableDiskSpace(dest_.string()).value_or(0));
  EXPECT_GT(shown, 0.0);
  // The shown figure is rounded to one decimal, which is off by up to 0.05 of its unit: 1.04 GB
  // reads as 1.0 GB. Five per cent covers that, and the extra MiB leaves room for space used or
  // freed between the two queries.
  EXPECT_LT(std::fabs(shown - actual), actual * 0.05 + 1024 * 1024) << lines[2];
  EXPECT_EQ(lines[3], "  that file needs: 4.0 KB");
  EXPECT_EQ(lines[4], "  If the game is running, close it and try again.");
  // Still in use afterwards, so the failed extraction neither ended the program nor put another
  // file in its place.
  EXPECT_TRUE(cv::IsFileInUse(held.string())) << "the running program was left alone";
}

// The bad name stands between two good ones. The first must be missing as well, which shows that
// the whole list of names is judged before any writing.
TEST_F(ZipExtractTest, NamesLeavingTheFolderEndTheExtraction) {
  struct Row {
    const char* name;
  };
  // The first two climb one level above the target, the second only after stepping into a folder:
  // a is one down, the first .. is back at the target, the next is outside. The others start from
  // a root or a drive letter, and are refused on every platform the test runs on.
  const Row rows[] = {{"../evil.txt"}, {"a/../../evil.txt"}, {"/evil.txt"}, {"C:/evil.txt"}, {"C:evil.txt"}};
  for (const Row& row : rows) {
    fs::remove_all(dest_);
    std::string zip = PyZip("bad.zip", json::array({{{"name", "ok.txt"}, {"data", "ok"}},
                                                    {{"name", row.name}, {"data", "evil"}},
                                                    {{"name", "after.txt"}, {"data", "after"}}}));
    std::string error;
    EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error)) << row.name;
    EXPECT_NE(error.find(row.name), std::string::npos) << row.name << ": " << error;
    EXPECT_FALSE(fs::exists(dest_ / "ok.txt"))
        << row.name << ": names are checked before anything is written";
    EXPECT_FALSE(fs::exists(dest_ / "after.txt")) << row.name;
    // Where ../evil.txt and a/../../evil.txt would both end up; the next check looks one level
    // higher.
    EXPECT_FALSE(fs::exists(dest_.parent_path() / "evil.txt")) << row.name;
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil.txt")) << row.name;
  }
}

TEST_F(ZipExtractTest, DotDotStepsThatStayInsideAreAllowed) {
  // Goes one level down and back to the target before naming b.txt, so it never rises above the
  // target. Refusing every name that contains .. would fail here.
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
  // A link's text is read from the folder that holds the link, so this one leads to
  // lib/libgame.so.1 and stays inside although it begins with ..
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
    // Null means that the archive is made by InfoZip from the link in work(), not by PyZip.
    json entries;
    const char* badName;
  };
  // Octal file mode: 0120000 is the type of a symbolic link, 0777 its permissions.
  const int kLink = 0120777;
  // In the third row d/.. looks like the target folder itself when only the text is read. But d is
  // a link to ".", so on disk d/.. is the parent of the target, and l would lead outside. The
  // check must therefore follow links that come from the same archive.
  std::vector<Row> rows = {
      {"absolute target (Info-ZIP)", json(), "outside.lnk"},
      {"dot-dot target", json::array({{{"name", "sub/escape"}, {"data", "../../x"}, {"mode", kLink}}}),
       "sub/escape"},
      {"dot-dot after a name, through another link",
       json::array({{{"name", "d"}, {"data", "."}, {"mode", kLink}},
                    {{"name", "l"}, {"data", "d/.."}, {"mode", kLink}}}),
       "l"},
      {"empty target", json::array({{{"name", "e"}, {"data", ""}, {"mode", kLink}}}), "e"},
  };
  // Made after the first archive was written. With -y, zip stores the link's text and not the file
  // it points to.
  fs::create_symlink("/etc/passwd", work() / "outside.lnk");
  for (Row& row : rows) {
    fs::remove_all(dest_);
    std::string zip =
        row.entries.is_null() ? InfoZip("out.zip", {"-y", "outside.lnk"}) : PyZip("out.zip", row.entries);
    EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error)) << row.what;
    EXPECT_NE(error.find(row.badName), std::string::npos) << row.what << ": " << error;
    std::error_code ec;
    // is_symlink looks at the link itself. exists would follow it and report a link with a missing
    // target as absent, even though it had been created.
    EXPECT_FALSE(fs::is_symlink(dest_ / row.badName, ec)) << row.what;
  }
}

TEST_F(ZipExtractTest, EntriesAreNeverWrittenThroughALinkLeadingOutside) {
  fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dest_);
  // The entry's name has no .. and passes as text. Only the link already on disk turns data/x.txt
  // into a path outside the target.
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
  // touch reads this as local time, the form in which zip's basic time field keeps it.
  ASSERT_EQ(
      cvtest::RunTool({"touch", "-d", "2001-02-03 04:05:06", "game.x86_64", "data.pak"}, work().string()), 0);
  std::string info = InfoZip("perm.zip", {"game.x86_64", "data.pak"});
  // The mode 0100750 is the regular file type 0100000 with the permissions 0750.
  std::string py = PyZip(
      "perm_py.zip",
      json::array({{{"name", "tool"}, {"data", "t"}, {"mode", 0100750}, {"mtime", {2010, 6, 7, 8, 9, 10}}}}));
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(info, dest_.string(), &error)) << error;
  // Goes into the same folder as the first archive, so the table below can check the files of both
  // together.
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
    ASSERT_TRUE(fs::exists(dest_ / row.name)) << row.name;
    EXPECT_EQ(cvtest::PermissionBits(dest_ / row.name), row.mode) << row.name;
    std::string expected;
    // date turns the same wall clock text into seconds since 1970 in the machine's own time zone,
    // so the comparison works in any zone.
    ASSERT_EQ(cvtest::RunTool({"date", "-d", row.when, "+%s"}, "", &expected), 0);
    const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(dest_ / row.name));
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count();
    // The basic time field of a zip entry counts in steps of two seconds, hence the allowance.
    EXPECT_LE(std::llabs(seconds - std::stoll(expected)), 2) << row.name;
  }
  // Runs the extracted script itself. RunTool gives -1 when a program cannot be started, so 0
  // shows that it really ran.
  EXPECT_EQ(cvtest::RunTool({(dest_ / "game.x86_64").string()}), 0) << "the program stays executable";
}

TEST_F(ZipExtractTest, ArchivesWhoseHeadersLieAreStopped) {
  struct Row {
    const char* kind;
    const char* firstLine;  // empty: the whole text is the "could not be opened" one
    const char* needs;
    // When true, the target must be missing or empty afterwards. When false, writing had begun and
    // payload.bin must be left with no bytes.
    bool refusedBeforeWriting;
  };
  // The sizes are those of cv::FormatSize, which goes no higher than GB: 1048576.0 GB is 2 to the
  // power of 50 bytes. 1000 bytes is under 1024 and so is still shown in bytes.
  const Row rows[] = {
      // 20 MiB claimed by entries sharing one piece of data.
      {"overlap", "", "", true},
      // An entry claiming more than any disk holds; the whole archive is
      // weighed against the free space before the first byte is written.
      {"huge", "could not write payload.bin (No space left on device)", "1048576.0 GB", true},
      // An entry whose data goes on past its declared size.
      {"longer", "could not write payload.bin (the entry holds more data than the archive says)",
       "1000.0 bytes", false},
      {"longer-large", "could not write payload.bin (the entry holds more data than the archive says)",
       "8.6 MB", false},
      {"shorter", "could not write payload.bin (the entry holds less data than the archive says)", "10.5 MB",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    fs::remove_all(dest_);
    std::string zip = CraftedZip(row.kind);
    std::string error;
    EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
    if (std::string(row.firstLine).empty()) {
      EXPECT_EQ(error, "the downloaded archive could not be opened; it may be incomplete");
    } else {
      ExpectWriteFailure(error, row.firstLine, dest_ / "payload.bin", row.needs);
    }
    if (row.refusedBeforeWriting) {
      EXPECT_TRUE(!fs::exists(dest_) || fs::is_empty(dest_)) << "something was written";
    } else {
      // On an error file_size gives the largest possible value, so a payload.bin that does not
      // exist fails the check just as one with data does.
      std::error_code ec;
      EXPECT_EQ(fs::file_size(dest_ / "payload.bin", ec), 0u) << "a failed entry is left empty";
    }
  }
}

// Opening a FIFO for writing waits until somebody reads from it, so a careless extraction would
// hang here. That is why this test goes through ExtractWithin10s.
TEST_F(ZipExtractTest, TargetsThatAreNoRegularFileOrFolderAreRefusedWithoutBlocking) {
  struct Row {
    const char* what;
    // A failed ASSERT inside one of these leaves only the lambda; the row itself goes on.
    std::function<void(const fs::path&)> make;  // puts the odd thing at the path
    const char* entry;
    const char* kind;
  };
  const std::vector<Row> rows = {
      {"a FIFO at a file's place",
       [](const fs::path& p) { ASSERT_TRUE(cvtest::MakeOddFile(p, cvtest::OddFile::kFifo)); }, "game.bin",
       "regular file"},
      {"a folder at a file's place", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       "game.bin", "regular file"},
      {"a FIFO at a folder's place",
       [](const fs::path& p) { ASSERT_TRUE(cvtest::MakeOddFile(p, cvtest::OddFile::kFifo)); }, "levels/",
       "folder"},
      {"a file at a folder's place", [](const fs::path& p) { cvtest::WriteFileText(p, "file"); }, "levels/",
       "folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const fs::path at = dest_ / fs::path(row.entry).parent_path() / fs::path(row.entry).filename();
    // For "levels/" the path composed above ends in a slash, and no FIFO or file can be made under
    // such a name. The form without the slash is also the one expected in the error text.
    const fs::path odd = std::string(row.entry).back() == '/' ? dest_ / "levels" : at;
    row.make(odd);
    std::string zip = PyZip("odd.zip", json::array({{{"name", "first.txt"}, {"data", "first"}},
                                                    {{"name", row.entry}, {"data", ""}},
                                                    {{"name", "last.txt"}, {"data", "last"}}}));
    std::string error;
    // Stays empty unless the extraction blocks. Then it is opened on the odd path, since a reader
    // lets a waiting open for writing return. It is declared out here so that it outlives the
    // callback.
    std::optional<cvtest::FifoReader> reader;
    EXPECT_FALSE(ExtractWithin10s(zip, &error, [&] { reader.emplace(odd); }));
    EXPECT_EQ(error, "the archive entry " + std::string(row.entry) + " would replace " + odd.string() +
                         ", which is not a " + row.kind + ", so the archive was not unpacked");
    EXPECT_FALSE(fs::exists(dest_ / "first.txt")) << "nothing is written when the archive is refused";
    EXPECT_FALSE(fs::exists(dest_ / "last.txt"));
  }
}

TEST_F(ZipExtractTest, EntriesOfOtherKindsRefuseTheArchive) {
  struct Row {
    const char* what;
    int mode;
  };
  // Each mode is a Unix file type with the permissions 0644: 010000 is a FIFO, 020000 a character
  // device, 060000 a block device and 0140000 a socket.
  const Row rows[] = {
      {"FIFO", 010644}, {"character device", 020644}, {"block device", 060644}, {"socket", 0140644}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest_);
    std::string zip = PyZip("kinds.zip", json::array({{{"name", "first.txt"}, {"data", "first"}},
                                                      {{"name", "odd"}, {"data", "x"}, {"mode", row.mode}}}));
    std::string error;
    EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
    EXPECT_EQ(
        error,
        "the archive entry odd is neither a file, a folder nor a link, so the archive was not unpacked");
    // This entry is harmless and comes first, yet it must be missing: the kinds are checked before
    // anything is written.
    EXPECT_FALSE(fs::exists(dest_ / "first.txt"));
    EXPECT_FALSE(fs::exists(dest_ / "odd"));
  }
}

TEST_F(ZipExtractTest, LinkEntriesAreFollowedThroughLinksAlreadyOnDisk) {
  // A link already in the game folder leads outside; a new link whose text
  // stays inside on paper goes through it.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  cvtest::WriteFileText(elsewhere / "secret", "secret");
  fs::create_directories(dest_ / "lib");
  fs::create_symlink(elsewhere, dest_ / "up");
  const int kLink = 0120777;
  // Read as text, ../up/secret from inside lib is up/secret, within the target. With the link up
  // followed, it is the file secret in elsewhere.
  std::string zip =
      PyZip("via.zip", json::array({{{"name", "first.txt"}, {"data", "first"}},
                                    {{"name", "lib/l"}, {"data", "../up/secret"}, {"mode", kLink}}}));
  std::string error;
  EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
  EXPECT_EQ(error,
            "the archive entry lib/l leads outside the game folder, so the archive was not unpacked further");
  std::error_code ec;
  EXPECT_FALSE(fs::is_symlink(dest_ / "lib" / "l", ec));
  // Although it comes before the refused link in the archive, this file must not have been
  // written.
  EXPECT_FALSE(fs::exists(dest_ / "first.txt"));
}

TEST_F(ZipExtractTest, PermissionBitsFollowTheUmaskAndTheGameFolderKeepsItsOwn) {
  // The expected mode is the archive's mode without the bits of the mask and without write
  // permission for group and others. With mask 002, 0777 first becomes 0775 and then 0755, and
  // 0666 becomes 0664 and then 0644.
  struct Row {
    unsigned umask;
    unsigned open;  // what 0777 becomes
    unsigned data;  // what 0666 becomes
  };
  // Whatever the creation mask, nobody but the owner may write.
  const Row rows[] = {
      {022, 0755, 0644}, {027, 0750, 0640}, {002, 0755, 0644}, {077, 0700, 0600}, {0, 0755, 0644}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.umask);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    // Two entries, "./" and "x/..", name the target folder itself and ask for 0777. The folder
    // must keep this 0700 under every mask.
    fs::permissions(dest_, fs::perms(0700));
    std::string zip =
        PyZip("modes.zip",
              json::array({{{"name", "./"}, {"mode", 040777}},
                           {{"name", "bin/"}, {"mode", 040777}},
                           {{"name", "bin/game"}, {"data", "#!/bin/sh\n"}, {"mode", 0100777}},
                           {{"name", "data.pak"}, {"data", "pak"}, {"mode", 0100666}},
                           {{"name", "x/.."}, {"mode", 040777}, {"attributes", 040777 << 16 | 0x10}}}));
    // Set only after the archive has been built, so the mask acts on the extraction and not on the
    // tools. It lasts until the end of the row.
    cvtest::ScopedUmask mask(row.umask);
    std::string error;
    ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
    struct Expect {
      fs::path path;
      unsigned mode;
    };
    const Expect expects[] = {{dest_, 0700},
                              {dest_ / "bin", row.open},
                              {dest_ / "bin/game", row.open},
                              {dest_ / "data.pak", row.data}};
    for (const Expect& e : expects) {
      ASSERT_TRUE(fs::exists(e.path)) << e.path;
      EXPECT_EQ(cvtest::PermissionBits(e.path), e.mode) << e.path;
    }
  }
}

TEST_F(ZipExtractTest, FolderEntriesAreKnownByTheirAttributeAlone) {
  struct Row {
    const char* what;
    json folder;
  };
  // Neither name ends in a slash, so the attributes alone mark the entry as a folder. The low byte
  // holds the MS-DOS bits, where 0x10 means folder; the upper 16 bits hold the Unix mode, here
  // 040755.
  const std::vector<Row> rows = {
      {"MS-DOS folder attribute", {{"name", "levels"}, {"system", 0}, {"attributes", 0x10}}},
      {"Unix folder type", {{"name", "levels"}, {"attributes", 040755 << 16}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest_);
    std::string zip =
        PyZip("attr.zip", json::array({row.folder, {{"name", "levels/one.txt"}, {"data", "one"}}}));
    std::string error;
    ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
    EXPECT_TRUE(fs::is_directory(dest_ / "levels"));
    // Had levels been written as a file, this path below it could not exist.
    EXPECT_EQ(cvtest::ReadFileText(dest_ / "levels" / "one.txt"), "one");
  }
}

TEST_F(ZipExtractTest, ManyEntriesOfMixedSizesAreAllWritten) {
  // A fixed seed, so every run works on the same sizes and bytes.
  std::mt19937 gen(11);
  std::vector<fs::path> files;
  for (int i = 0; i < 300; ++i) {
    // Six files, one in every fifty, have 3 MiB or a little more. Of the others, each third is
    // empty and the rest stay below 200000 bytes. The test for 50 comes first, so files 0 and 150
    // are large although they are multiples of 3.
    size_t size = i % 50 == 0 ? (3u << 20) + gen() % 100000 : i % 3 == 0 ? 0 : gen() % 200000;
    std::string data(size, '\0');
    // Odd files use four letters and compress well; even ones hold arbitrary bytes, which hardly
    // compress at all.
    for (char& c : data) c = i % 2 ? static_cast<char>('a' + gen() % 4) : static_cast<char>(gen());
    fs::path rel = fs::path("pack" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(work() / rel.parent_path());
    cvtest::WriteFileText(work() / rel, data);
    files.push_back(rel);
  }
  // File 5 alone gets an unusual mode, checked at the end, to show that modes stay with their own
  // entry among many.
  fs::permissions(work() / files[5], fs::perms(0750));
  std::vector<std::string> args = {"-r"};
  for (int p = 0; p < 7; ++p) args.push_back("pack" + std::to_string(p));
  std::string zip = InfoZip("many.zip", args);
  fs::create_directories(dest_);
  cvtest::WriteFileText(dest_ / files[7], std::string(1 << 20, 'o'));  // an old, longer file is replaced
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
  for (const fs::path& rel : files)
    ASSERT_EQ(cvtest::ReadFileText(dest_ / rel), cvtest::ReadFileText(work() / rel)) << rel;
  EXPECT_EQ(cvtest::PermissionBits(dest_ / files[5]) & 0777, 0750u);
}

TEST_F(ZipExtractTest, EntriesOfEveryMethodAreReadAndChecked) {
  const std::string text(300000, 'q');
  std::string large;
  // Numbered lines keep the text from being one endless repetition, so its compressed form stays
  // long enough to be damaged in the middle further down.
  for (int i = 0; large.size() < (12u << 20); ++i)
    large += "line " + std::to_string(i) + " of a large text\n";
  std::string zip =
      PyZip("methods.zip", json::array({{{"name", "stored.txt"}, {"data", text}, {"stored", true}},
                                        {{"name", "deflated.txt"}, {"data", text}},
                                        {{"name", "large.txt"}, {"data", large}},
                                        {{"name", "bzip2.txt"}, {"data", text}, {"bzip2", true}},
                                        {{"name", "empty.txt"}, {"data", ""}}}));
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(zip, dest_.string(), &error)) << error;
  for (const char* name : {"stored.txt", "deflated.txt", "bzip2.txt"})
    EXPECT_EQ(cvtest::ReadFileText(dest_ / name), text) << name;
  EXPECT_EQ(fs::file_size(dest_ / "empty.txt"), 0u);
  EXPECT_EQ(cvtest::ReadFileText(dest_ / "large.txt"), large);

  // Large deflated data spoilt near its end: the CRC fails and the file,
  // written in one piece, is left empty.
  std::string spoilt = PyZip("bad_large.zip", json::array({{{"name", "large.txt"}, {"data", large}}}));
  std::string raw = cvtest::ReadFileText(spoilt);
  // This signature begins a record of the central directory. The archive has one entry, so the
  // record follows directly after its data, and 1000 bytes before it is still compressed data near
  // the end.
  size_t central = raw.rfind("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  raw[central - 1000] ^= 0x01;
  cvtest::WriteFileText(spoilt, raw);
  fs::remove_all(dest_);
  EXPECT_FALSE(cv::ExtractZip(spoilt, dest_.string(), &error));
  EXPECT_EQ(error.rfind("could not write large.txt (", 0), 0u) << error;
  std::error_code sizeError;
  EXPECT_EQ(fs::file_size(dest_ / "large.txt", sizeError), 0u);

  // A bzip2 entry whose data is spoilt fails like any other.
  std::string corrupt =
      PyZip("bad_bzip2.zip", json::array({{{"name", "bzip2.txt"}, {"data", text}, {"bzip2", true}}}));
  std::string bytes = cvtest::ReadFileText(corrupt);
  // Every bzip2 stream begins with these letters, so the data is found without reading the zip
  // headers. The entry's own name is in lower case and cannot match.
  size_t data = bytes.find("BZh");
  ASSERT_NE(data, std::string::npos);
  bytes[data + 40] ^= 0x55;
  cvtest::WriteFileText(corrupt, bytes);
  fs::remove_all(dest_);
  EXPECT_FALSE(cv::ExtractZip(corrupt, dest_.string(), &error));
  // Only the start is compared, which leaves the reason in the brackets open.
  EXPECT_EQ(error.rfind("could not write bzip2.txt (", 0), 0u) << error;
  std::error_code ec;
  EXPECT_EQ(fs::file_size(dest_ / "bzip2.txt", ec), 0u);
}

TEST_F(ZipExtractTest, TheFirstFailingEntryInArchiveOrderIsReported) {
  // Entry 10 is large and fails only at its end; entry 40 is small and fails
  // at once, long before. The report names entry 10, and neither failed file
  // is left with its full size (entry 40 may not have been begun at all
  // when entry 10's failure stops the rest).
  const std::string marker = "CORRUPTME-0123456789-CORRUPTME";
  json entries = json::array();
  for (int i = 0; i < 60; ++i) {
    json e = {{"name", "e" + std::to_string(i) + ".bin"}, {"data", std::string(1000 + i, 'a' + i % 26)}};
    // The marker follows 8 MiB of other bytes, and the entry is stored, so the spoilt byte is met
    // only in its last 30 bytes.
    if (i == 10) e = {{"name", "e10.bin"}, {"data", std::string(8 << 20, 'z') + marker}, {"stored", true}};
    if (i == 40) e = {{"name", "e40.bin"}, {"data", marker}, {"stored", true}};
    entries.push_back(e);
  }
  std::string zip = PyZip("two_bad.zip", entries);
  std::string bytes = cvtest::ReadFileText(zip);
  // Spoils one byte in each marker, that of entry 10 and that of entry 40, and leaves the lengths
  // alone. Each search starts behind the marker just found.
  for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + marker.size()))
    bytes[at + 3] ^= 0x20;
  cvtest::WriteFileText(zip, bytes);

  // Repeated so that a report depending on which entry happens to fail first in time has more
  // chances to show itself.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(dest_);
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv::ExtractZip(zip, dest_.string(), &error));
    // Three tries have two pauses between them, which makes 700 ms the least possible time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700))
        << "three tries, 350 ms apart";
    ExpectWriteFailure(error, "could not write e10.bin (CRC error)", dest_ / "e10.bin",
                       cv::FormatSize((8 << 20) + marker.size()));
    for (const char* name : {"e10.bin", "e40.bin"}) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(dest_ / name, ec);
      // Entry 10 must exist as an empty file. Entry 40 may be missing, so its size counts only
      // when it could be read.
      if (std::string(name) == "e10.bin") {
        EXPECT_FALSE(ec) << name << " was never written";
      }
      if (!ec) {
        EXPECT_EQ(size, 0u) << name << " is left looking complete";
      }
    }
    // Entry 3 was made with 1000 + 3 bytes of the letter three after a.
    EXPECT_EQ(cvtest::ReadFileText(dest_ / "e3.bin"), std::string(1003, 'd'))
        << "entries before the failure stay";
  }
}

TEST(FormatSizeTest, Table) {
  struct Row {
    std::uint64_t bytes;
    const char* text;
  };
  // Units change at exactly 1024 of the smaller one, so 1023 stays in bytes. GB is the largest
  // unit, so 2 to the power of 40 reads 1024.0 GB, and the largest 64-bit value is rounded up to a
  // whole 17179869184.0 GB.
  const Row rows[] = {
      {0, "0.0 bytes"},          {1023, "1023.0 bytes"},
      {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {1048576, "1.0 MB"},       {5ull << 30, "5.0 GB"},
      {1ull << 40, "1024.0 GB"}, {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const Row& row : rows) EXPECT_EQ(cv::FormatSize(row.bytes), row.text) << row.bytes;
}

}  // namespace
