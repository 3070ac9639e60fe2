// Folders and programs whose names are not ASCII, on Windows. The launcher's
// narrow path texts are UTF-8 there as on Linux (std::filesystem::path's
// string() gives UTF-8 on this runtime), and the Windows forms hand them to
// the system as wide text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "install/downloader.h"
#include "install/game_records.h"
#include "install/program_files.h"
#include "install/sha256.h"
#include "install/verified_download.h"
#include "install/zip_extract.h"
#include "launch/game_executable.h"
#include "platform/disk_space.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "support/peer_process.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// The path of a UTF-8 name; a plain std::string would be read byte by byte
// by this runtime's std::filesystem::path.
fs::path Utf8Name(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

// Cyrillic, Japanese and accented Latin. Each name takes more bytes in UTF-8 than it has letters
// ("café" is 4 letters in 5 bytes), so a path read byte by byte comes out as a different, longer
// name. The names hold no quotes or backslashes, which lets the archive test below put them into
// JSON unescaped.
const std::vector<std::string> kNames = {"Спасение", "ゲーム", "café"};

// The other tests turn paths into text with string() and pass that to the launcher's functions, so
// they rest on this round trip from UTF-8 text to path and back.
TEST(WinNonAsciiPathsTest, PathTextsAreUtf8) {
  for (const std::string& name : kNames) {
    EXPECT_EQ(Utf8Name(name).string(), name);
  }
}

// The test child is copied under such a name and started twice: first with a ProcessSpec, to see
// its output file and status, then plainly, to have a process that stays alive while ProcessRef
// looks at it.
TEST(WinNonAsciiPathsTest, AProgramInSuchAFolderStartsWritesItsOutputThereAndIsKnownByItsPath) {
  cvtest::TempDir tmp;
  for (const std::string& name : kNames) {
    const fs::path folder = tmp.path() / Utf8Name(name);
    ASSERT_TRUE(fs::create_directories(folder)) << name;
    const fs::path program = folder / Utf8Name(name + ".exe");
    fs::copy_file(cv::platform::ProgramFolder() / CV_TEST_CHILD, program);

    cv::platform::ProcessSpec spec;
    spec.program = program.string();
    spec.workingFolder = folder.string();
    // With this variable set the child says its text and ends by itself with status 7. The second
    // start below leaves it out, so that child keeps running until it is killed.
    spec.environment = {{"CV_TEST_CHILD_SAY", "hello"}};
    spec.outputFile = (folder / Utf8Name(name + ".log")).string();
    std::string error;
    auto child = cv::platform::ChildProcess::Start(spec, &error);
    ASSERT_TRUE(child.has_value()) << name << ": " << error;
    EXPECT_EQ(child->Wait(), 7) << name;
    EXPECT_TRUE(fs::exists(folder / Utf8Name(name + ".log"))) << name;

    // The path goes in as UTF-8 text and comes back from the system as the running program's
    // image; IsRunning and IsUsing must recognise the one in the other.
    auto running = cv::platform::ChildProcess::Start(program.string(), folder.string(), &error);
    ASSERT_TRUE(running.has_value()) << name << ": " << error;
    auto hold = cv::platform::ProcessRef::Open(running->id());
    ASSERT_TRUE(hold.has_value()) << name;
    EXPECT_TRUE(hold->IsRunning(program.string())) << name;
    EXPECT_TRUE(hold->IsUsing(program.string())) << name;
    // Killed and waited for before the next name: Windows does not let the file of a running
    // program be deleted, so a child left behind would keep the temporary folder from being
    // cleared.
    ASSERT_TRUE(hold->Kill()) << name;
    ASSERT_TRUE(hold->WaitForEnd(std::chrono::seconds(10))) << name;
    running->Wait();
  }
}

// Three services take the same folder in turn: one makes a folder inside it, one asks for its free
// space, and one reads a file in it.
TEST(WinNonAsciiPathsTest, PrivateFoldersDiskSpaceAndDigestsTakeSuchNames) {
  cvtest::TempDir tmp;
  for (const std::string& name : kNames) {
    const fs::path parent = tmp.path() / Utf8Name(name);
    ASSERT_TRUE(fs::create_directories(parent)) << name;
    std::string error;
    // The prefix is a name in UTF-8 too, so both the parent and the new folder's own name pass
    // through the conversion. For "café" the result must be a folder in "café" whose name starts
    // with "café-".
    const fs::path made = cv::platform::MakePrivateFolder(parent, name + "-", &error);
    ASSERT_FALSE(made.empty()) << name << ": " << error;
    EXPECT_EQ(made.parent_path(), parent) << name;
    EXPECT_EQ(made.filename().string().rfind(name + "-", 0), 0u) << made.string();
    EXPECT_TRUE(fs::is_directory(made)) << name;

    EXPECT_TRUE(cv::platform::AvailableDiskSpace(parent.string()).has_value()) << name;

    const fs::path file = parent / Utf8Name(name + ".txt");
    ASSERT_TRUE(cvtest::WriteFileText(file, "abc"));
    // The known SHA-256 of the three bytes "abc". The digest depends on content alone, so a match
    // shows that the file was found and read under its name.
    EXPECT_EQ(cv::Sha256File(file.string()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        << name;
  }
}

// Such names appear in three places here: as entries inside the archive, as the archive's own file
// name and as the destination folder.
TEST(WinNonAsciiPathsTest, ArchiveEntriesWithSuchNamesAreExtractedUnderTheirNamesIntoSuchAFolder) {
  cvtest::TempDir tmp;
  // Made by Python's zipfile, which marks such names as UTF-8 in the archive.
  std::string listing = "[";
  // Runs parallel to kNames: files[i] is the entry whose data is kNames[i], which the checks after
  // extraction rely on. For "café" the entry is "café/café.txt" and holds "café".
  std::vector<std::string> files;
  for (const std::string& name : kNames) {
    files.push_back(name + "/" + name + ".txt");
    // The text starts as "[", so a length above 1 means that an entry is already there and a comma
    // must come before the next one.
    if (listing.size() > 1) listing += ",";
    listing += "{\"name\": \"" + files.back() + "\", \"data\": \"" + name + "\"}";
  }
  listing += "]";
  ASSERT_TRUE(cvtest::WriteFileText(tmp.path() / "entries.json", listing));
  // The Linux side is given ASCII names only: Wine passes a command line on
  // in the locale's encoding, which may not be UTF-8.
  ASSERT_EQ(cvtest::RunProgram({"python3", std::string(CV_SOURCE_DIR) + "/tests/install/make_zip.py",
                                (tmp.path() / "made.zip").string(), (tmp.path() / "entries.json").string()},
                               tmp.path() / "make_zip.out"),
            0)
      << cvtest::ReadFileText(tmp.path() / "make_zip.out");
  // The archive gets its non-ASCII name only now, after the script has written it under an ASCII
  // one.
  const fs::path archive = tmp.path() / Utf8Name("ゲーム.zip");
  fs::rename(tmp.path() / "made.zip", archive);

  // Neither of the two folder levels exists, so the extraction has to make both.
  const fs::path destination = tmp.path() / Utf8Name("Спасение") / Utf8Name("café");
  std::string error;
  ASSERT_TRUE(cv::ExtractZip(archive.string(), destination.string(), &error)) << error;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const fs::path file = destination / Utf8Name(files[i]);
    EXPECT_TRUE(fs::is_regular_file(file)) << files[i];
    EXPECT_EQ(cvtest::ReadFileText(file), kNames[i]) << files[i];
  }
  // Each regular file adds 1. The loop above has found the three expected files; a further copy
  // under a misread name would raise the count to 4.
  std::size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) found += entry.is_regular_file();
  EXPECT_EQ(found, kNames.size()) << "no file under another name";
}

// The names of the entries of `folder`, as UTF-8.
std::set<std::string> EntryNames(const fs::path& folder) {
  // Direct entries only, not those of subfolders. A set, because directory_iterator promises no
  // order, and the comparison should not depend on one.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// One local server serves the same file for each name. A plain download must land in a folder that
// does not exist yet, then a second one with a wrong digest must fail and leave the first in
// place.
TEST(WinNonAsciiPathsTest, DownloadsLandInSuchAFolderMadeForThemAndAMismatchedOneIsRemovedThere) {
  cvtest::TempDir tmp;
  const fs::path files = tmp.path() / "files";
  fs::create_directories(files);
  ASSERT_TRUE(cvtest::WriteFileText(files / "game.zip", "the game's bytes"));
  const fs::path portFile = tmp.path() / "port";
  const pid_t server =
      cvtest::SpawnProcess({"python3", std::string(CV_SOURCE_DIR) + "/tests/install/http_test_server.py",
                            "--root", files.string(), "--port-file", portFile.string()},
                           tmp.path() / "server.out");
  ASSERT_GT(server, 0);
  // A failed ASSERT returns from the test at once, so the server is ended by a destructor. It is
  // set up after the pid has been checked, so that it does not act on a failed start.
  struct Ender {
    pid_t pid;
    ~Ender() { cvtest::KillProcess(pid); }
  } ender{server};
  int port = 0;
  // The server writes the port it listens on into this file. While the file is empty, atoi gives 0
  // and the wait goes on; the lambda leaves the number in `port` for the address below.
  ASSERT_TRUE(cvtest::WaitFor([&] { return (port = std::atoi(cvtest::ReadFileText(portFile).c_str())) > 0; }))
      << cvtest::ReadFileText(tmp.path() / "server.out");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/game.zip";

  const fs::path downloads = tmp.path() / "downloads";
  for (const std::string& name : kNames) {
    // Neither the folder nor its parent exists yet: the download makes them.
    const fs::path folder = downloads / Utf8Name(name) / Utf8Name(name);
    const fs::path dest = folder / Utf8Name(name + ".zip");
    std::string error;
    ASSERT_TRUE(cv::DownloadFile(url, dest.string(), nullptr, &error)) << name << ": " << error;
    EXPECT_EQ(cvtest::ReadFileText(dest), "the game's bytes") << name;

    // The expected digest has the length of a SHA-256, 64 digits, but is not that of the served
    // bytes. The download itself works and the comparison fails, hence Checksum and not a transfer
    // error.
    const fs::path refused = folder / Utf8Name(name + "-refused.zip");
    const cv::VerifiedDownload verified =
        cv::DownloadVerified(url, refused.string(), cv::DownloadOptions{}, std::string(64, '0'), nullptr);
    EXPECT_EQ(verified.result, cv::VerifiedDownloadResult::Checksum) << name << ": " << verified.error;
    EXPECT_FALSE(fs::exists(refused)) << name;
    // Listing the folder shows more than asking for `refused` alone: a partial file left under
    // some other name would turn up here too.
    EXPECT_EQ(EntryNames(folder), std::set<std::string>{name + ".zip"}) << name;
  }
  // Nothing was made under another reading of the names.
  EXPECT_EQ(EntryNames(downloads), std::set<std::string>(kNames.begin(), kNames.end()));
}

TEST(WinNonAsciiPathsTest, InstalledMarksOfSuchAGameFolderAreWrittenAndReadThere) {
  cvtest::TempDir tmp;
  for (const std::string& name : kNames) {
    const fs::path folder = tmp.path() / Utf8Name(name);
    ASSERT_TRUE(fs::create_directories(folder)) << name;
    // A folder without a mark reads as an empty version, not as a failure.
    EXPECT_EQ(cv::ReadInstalledVersion(folder.string()), "") << name;
    ASSERT_TRUE(cv::WriteInstalledMark(folder.string(), "1.4." + name)) << name;
    EXPECT_EQ(fs::path(Utf8Name(cv::InstalledMarkPath(folder.string()))), folder / ".installed_version")
        << name;
    // Only the start is compared, so the mark may hold more after the version.
    // ReadInstalledVersion on the next line must still give the version alone.
    EXPECT_EQ(cvtest::ReadFileText(folder / ".installed_version").rfind("1.4." + name, 0), 0u) << name;
    EXPECT_EQ(cv::ReadInstalledVersion(folder.string()), "1.4." + name) << name;
  }
  EXPECT_EQ(EntryNames(tmp.path()), std::set<std::string>(kNames.begin(), kNames.end()));
}

// FindGameExecutable is given the game's folder and the lower-case name "lantern-hollow", and has
// to come to Client/Lantern-Hollow.exe below it.
TEST(WinNonAsciiPathsTest, AGameProgramInSuchAFolderIsFoundAndKnownToBeInUseWhileItRuns) {
  cvtest::TempDir tmp;
  for (const std::string& name : kNames) {
    // The client folder and the program in another letter case than the
    // look-up's.
    const fs::path game = tmp.path() / Utf8Name(name);
    ASSERT_TRUE(fs::create_directories(game / "Client")) << name;
    const fs::path program = game / "Client" / "Lantern-Hollow.exe";
    fs::copy_file(cv::platform::ProgramFolder() / CV_TEST_CHILD, program);
    const std::optional<std::string> found = cv::FindGameExecutable(game.string(), "lantern-hollow");
    EXPECT_TRUE(found.has_value()) << name;
    // The file system ignores letter case, so the name as looked up may be
    // the one found.
    if (found) {
      EXPECT_TRUE(fs::equivalent(Utf8Name(*found), program)) << name << ": " << *found;
    }

    // Asked before the start as well as after it, so that the later answer is known to come from
    // the running program and not from the name or the fresh copy.
    EXPECT_FALSE(cv::IsFileInUse(program.string())) << name;
    std::string error;
    auto running = cv::platform::ChildProcess::Start(program.string(), (game / "Client").string(), &error);
    ASSERT_TRUE(running.has_value()) << name << ": " << error;
    EXPECT_TRUE(cv::IsFileInUse(program.string())) << name;
    auto hold = cv::platform::ProcessRef::Open(running->id());
    ASSERT_TRUE(hold.has_value()) << name;
    ASSERT_TRUE(hold->Kill()) << name;
    ASSERT_TRUE(hold->WaitForEnd(std::chrono::seconds(10))) << name;
    running->Wait();
  }
}

}  // namespace
