// Installing and updating games from the main window: real archives made by
// the zip program, served by the development server's web server.
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/stattext.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>

#include "client/server_client.h"
#include "gui_test_support.h"
#include "install/game_records.h"
#include "install/sha256.h"
#include "ipc/local_ipc_server.h"
#include "storage/user_files.h"
#include "ui/main_frame.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, or it
// would name a different variable.
extern char** environ;

namespace cvtest {
namespace {

// Shared steps of the install tests: start a server whose catalogue holds one game, create and
// sign in "alice", then open the main window on that client. Tests make their archive first, call
// InstallSelected or InstallGame, and then compare the status line, the game folder and the
// downloaded archive with what they expect.
class InstallTest : public LauncherFixture {
 protected:
  // One game "tiny" whose windows build is `build` (seed syntax).
  cv::MainFrame* OpenWithBuild(const std::string& build) {
    // `build` is pasted in unquoted, so it must be a complete JSON value. The catalogue version is
    // fixed at 1.0, which makes an installed 0.9 count as outdated.
    const std::string seed =
        R"({"games": [{"slug": "tiny", "name": "Tiny", "latest_version": "1.0", "build": )" + build + "}]}";
    // Callers must check for null before they use the frame.
    if (!StartServer(seed)) return nullptr;
    EXPECT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true));
    client_ = SignedInClient("alice", "pw");
    // The frame is not deleted by its creator: the toolkit owns it, and CloseAllWindows destroys
    // it at the latest when the fixture ends.
    auto* frame = new cv::MainFrame(client_, std::make_shared<cv::LocalIpcServer>(0), "alice");
    frame->Show();
    return frame;
  }

  std::filesystem::path GameDir() const { return cv::GamesFolder() / "tiny"; }
  // The download lands beside the game folder, and tests look here to see whether it was left
  // behind.
  std::filesystem::path ArchivePath() const { return cv::GamesFolder() / "tiny.zip"; }
  std::string Status(cv::MainFrame* frame) const { return Utf8(frame->StatusLine()->GetLabelText()); }

  std::shared_ptr<cv::ServerClient> client_;
};

TEST_F(InstallTest, InstallsVerifiesUnpacksAndMarks) {
  // The archive is made before the server first answers for it, so its
  // checksum is the archive's own.
  MakeArchive("tiny-1.0.zip",
              {{"client/tiny_client.exe", ScriptGame("exit 0")}, {"data/level1.txt", "level"}});
  // "file" is relative to FilesDir, where MakeArchive put the archive under games/.
  cv::MainFrame* frame = OpenWithBuild(R"({"version": "1.0", "file": "games/tiny-1.0.zip"})");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(Utf8(frame->GamesList()->GetString(0)), "Tiny (not installed)");

  wxTEST_DIALOG(frame->InstallSelected(), ExpectMessage("Install", "tiny is installed and ready to play.",
                                                        wxID_OK, wxICON_INFORMATION));
  EXPECT_EQ(Status(frame), "tiny is installed and ready to play.");
  EXPECT_TRUE(std::filesystem::exists(GameDir() / "client/tiny_client.exe"));
  EXPECT_EQ(ReadFileText(GameDir() / "data/level1.txt"), "level");
  EXPECT_EQ(ReadFileText(GameDir() / ".installed_version"), "1.0\n");
  // After a successful install the archive must be gone, leaving just the unpacked files and the
  // mark.
  EXPECT_FALSE(std::filesystem::exists(ArchivePath()));
  EXPECT_EQ(Utf8(frame->GamesList()->GetString(0)), "Tiny (installed)");
  EXPECT_EQ(Utf8(frame->ActionButton()->GetLabel()), "&Play");
}

TEST_F(InstallTest, BuildWithoutVersionRecordsTheCatalogueVersion) {
  MakeArchive("tiny.zip", {{"client/tiny_client.exe", ScriptGame("exit 0")}});
  // 4.2 appears nowhere but in the catalogue entry, so finding it in the mark shows where the
  // version came from.
  ASSERT_TRUE(StartServer(R"({"games": [{"slug": "tiny", "name": "Tiny", "latest_version": "4.2",
      "build": {"url": "{http_base}/games/tiny.zip", "checksum": ""}}]})"));
  ASSERT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true));
  auto client = SignedInClient("alice", "pw");
  auto* frame = new cv::MainFrame(client, nullptr, "alice");
  frame->Show();
  // Build info as a server without "version" would send it.
  cv::Json build = {{"url", server_.httpBase() + "/games/tiny.zip"}};
  bool installed = false;
  // InstallGame is called directly to pass the hand-made build. No wxTEST_DIALOG surrounds it, so
  // any message box would fail the test through the hook in main.
  installed = frame->InstallGame(frame->Catalog()[0], build);
  EXPECT_TRUE(installed);
  EXPECT_EQ(ReadFileText(GameDir() / ".installed_version"), "4.2\n");
}

TEST_F(InstallTest, NoBuildForTheGame) {
  // The game has no "build" at all, so there is nothing to download. The message box and the
  // status line must carry the same text.
  ASSERT_TRUE(StartServer(R"({"games": [{"slug": "tiny", "name": "Tiny", "latest_version": "1.0"}]})"));
  ASSERT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true));
  auto* frame = new cv::MainFrame(SignedInClient("alice", "pw"), nullptr, "alice");
  frame->Show();
  wxTEST_DIALOG(
      frame->InstallSelected(),
      ExpectMessage("Install", "No Windows build is available for this game.", wxID_OK, wxICON_EXCLAMATION));
  EXPECT_EQ(Status(frame), "No Windows build is available for this game.");
}

TEST_F(InstallTest, EachFailureReportsItsStatusAndMessage) {
  // One failing install per row: `build` prepares the server's files and returns the seed text,
  // and the other fields say what the user sees and whether the archive stays on disk.
  struct Row {
    const char* name;
    std::function<std::string(InstallTest&)> build;  // seed text of the build, after any setup
    const char* status;
    const char* message;
    long icon;
    bool archiveLeft;
  };
  const std::vector<Row> rows = {
      {"checksum in upper case",
       [](InstallTest& t) {
         auto archive = t.MakeArchive("tiny.zip", {{"client/tiny_client.exe", ScriptGame("exit 0")}});
         std::string sum = cv::Sha256File(archive.string());
         // The digest is right except for its letter case, so the row shows that the comparison is
         // case-sensitive. The lambda takes unsigned char because std::toupper is undefined for
         // negative values.
         std::transform(sum.begin(), sum.end(), sum.begin(), [](unsigned char c) { return std::toupper(c); });
         return R"({"file": "games/tiny.zip", "checksum": ")" + sum + R"("})";
       },
       "The download did not match its checksum and was discarded.",
       "The downloaded file did not match the checksum the server published, so it was discarded rather than "
       "installed.\n\nTry installing again.",
       wxICON_ERROR, false},
      {"HTTP 404",
       [](InstallTest&) {
         // Nothing is created under this name, so the server has no file to send.
         return std::string(R"({"url": "{http_base}/games/missing.zip", "checksum": ""})");
       },
       "Download failed: *",
       "Downloading tiny failed.\n\n*\n\nIf this keeps happening, that text is what to report.", wxICON_ERROR,
       false},
      {"not a ZIP archive",
       [](InstallTest& t) {
         std::filesystem::create_directories(t.FilesDir() / "games");
         // The text file downloads without trouble and fails at unpacking, which is the one case
         // here where the archive is left in place.
         WriteFileText(t.FilesDir() / "games/tiny.zip", "this is not an archive");
         return std::string(R"({"file": "games/tiny.zip", "checksum": ""})");
       },
       "Extraction failed: *", "Unpacking tiny failed.\n\n*", wxICON_ERROR, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This has to run before the server starts, since it creates the files and works out the
    // checksum that goes into the seed.
    const std::string build = row.build(*this);
    cv::MainFrame* frame = OpenWithBuild(build);
    ASSERT_NE(frame, nullptr);
    wxTEST_DIALOG(frame->InstallSelected(), ExpectMessage("Install", row.message, wxID_OK, row.icon));
    EXPECT_TRUE(MatchesPattern(wxString::FromUTF8(Status(frame)), row.status)) << Status(frame);
    EXPECT_EQ(std::filesystem::exists(ArchivePath()), row.archiveLeft);
    // No failure may leave a mark, or the game would count as installed.
    EXPECT_FALSE(std::filesystem::exists(GameDir() / ".installed_version"));
    // Each row needs a clean start: the window closes before its server stops, and the archive
    // left by one row must not decide the next row's check. StartServer makes the files folder
    // again.
    CloseAllWindows();
    server_.Stop();
    std::filesystem::remove_all(FilesDir());
    std::filesystem::remove(ArchivePath());
  }
}

TEST_F(InstallTest, AFailedUpdateLeavesTheInstalledVersionPlayable) {
  // Both rows fail after a good program entry, so the update has already begun when it must be
  // undone.
  struct Row {
    const char* what;
    const char* badName;  // an entry after the program
    bool corrupt;         // its data fails the CRC check instead
    const char* message;
  };
  // The free space differs between machines, so the second message has the wildcard there.
  const Row rows[] = {
      {"refused for an unsafe name", "../evil.txt", false,
       "Unpacking tiny failed.\n\nthe archive entry ../evil.txt leads outside the game folder, so the "
       "archive was not "
       "unpacked further"},
      {"an entry failing after the program is written", "data/level1.txt", true,
       "Unpacking tiny failed.\n\ncould not write data/level1.txt (CRC error)\n  to: "
       "{folder}/data/level1.txt\n  free "
       "space there: *\n  that file needs: 20.0 bytes\n  If the game is running, close it and try again."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The old script exits with 3 and the new one with 0, so comparing their texts tells which of
    // them is in place.
    const std::filesystem::path folder =
        InstallFakeGame("tiny", {{"client/tiny_client.exe", ScriptGame("exit 3")}}, std::string("0.9"));
    const std::string oldProgram = ReadFileText(folder / "client/tiny_client.exe");
    // Python's zipfile, entries stored so the marker can be spoilt in place.
    std::filesystem::create_directories(FilesDir() / "games");
    const std::string archive = (FilesDir() / "games/tiny.zip").string();
    // Python is used because it writes an entry name such as ../evil.txt unchanged. The marker is
    // 20 characters long, which gives the "20.0 bytes" in the message. With "1" as third argument,
    // its fourth letter R (0x52) is XORed with 0x20 and becomes r (0x72): the length stays the
    // same but the stored CRC no longer fits. With "0" nothing changes.
    const std::string script =
        "import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w')\n"
        "z.writestr('client/tiny_client.exe','#!/bin/sh\\nexit 0\\n')\n"
        "z.writestr(sys.argv[2],'CORRUPTME-0123456789')\n"
        "z.close()\n"
        "b=bytearray(open(sys.argv[1],'rb').read())\n"
        "i=b.find(b'CORRUPTME-0123456789')\n"
        "b[i+3]^=(0x20 if sys.argv[3]=='1' else 0)\n"
        "open(sys.argv[1],'wb').write(b)\n";
    ASSERT_EQ(std::system(("python3 -c \"" + script + "\" '" + archive + "' '" + row.badName + "' " +
                           (row.corrupt ? "1" : "0"))
                              .c_str()),
              0);
    cv::MainFrame* frame = OpenWithBuild(R"({"version": "1.0", "file": "games/tiny.zip"})");
    ASSERT_NE(frame, nullptr);
    std::string message = row.message;
    // The folder is temporary and known only at run time; 8 is the length of "{folder}". The first
    // row has no such placeholder and stays as it is.
    if (size_t at = message.find("{folder}"); at != std::string::npos)
      message.replace(at, 8, folder.string());
    wxTEST_DIALOG(frame->InstallSelected(),
                  ExpectMessage("Install", wxString::FromUTF8(message), wxID_OK, wxICON_ERROR));
    EXPECT_EQ(ReadFileText(folder / "client/tiny_client.exe"), oldProgram) << "the old program is back";
    EXPECT_EQ(ReadFileText(folder / ".installed_version"), "0.9\n");
    // The update's backup copy must not remain once the old program has been restored.
    EXPECT_FALSE(std::filesystem::exists(folder / "client/tiny_client.exe.previous"));
    EXPECT_EQ(cv::GetInstallState(frame->Catalog()[0]), cv::InstallState::UpdateAvailable);
    CloseAllWindows();
    server_.Stop();
    std::filesystem::remove_all(FilesDir());
    std::filesystem::remove_all(folder);
    std::filesystem::remove(ArchivePath());
  }
}

TEST_F(InstallTest, RunningProgramStopsBeforeAnyDownload) {
  // A real program file held by a running process.
  const std::filesystem::path program = GameDir() / "client/tiny_client.exe";
  std::filesystem::create_directories(program.parent_path());
  // A script would not do here: its process would be running the shell, not the file in the game
  // folder.
  std::filesystem::copy_file("/bin/sleep", program);
  WriteFileText(GameDir() / ".installed_version", "0.9\n");
  const std::string path = program.string();
  // argv is declared with non-const pointers, but posix_spawn does not alter the strings. `path`
  // must outlive the call.
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
  pid_t pid = -1;
  // The 60 seconds also limit how long the child lives if an assertion ends the test before the
  // kill below.
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

  MakeArchive("tiny.zip", {{"client/tiny_client.exe", ScriptGame("exit 0")}});
  cv::MainFrame* frame = OpenWithBuild(R"({"file": "games/tiny.zip"})");
  ASSERT_NE(frame, nullptr);
  wxTEST_DIALOG(
      frame->InstallSelected(),
      ExpectMessage("Install",
                    "Tiny is still running, so its files cannot be replaced.\n\nClose it and try again.",
                    wxID_OK, wxICON_WARNING));
  EXPECT_EQ(Status(frame), "Tiny is running; close it first.");
  EXPECT_EQ(ReadFileText(GameDir() / ".installed_version"), "0.9\n");
  // No archive and an unchanged mark show that the install stopped before it fetched or replaced
  // anything.
  EXPECT_FALSE(std::filesystem::exists(ArchivePath()));
  kill(pid, SIGKILL);
  // Waiting collects the killed child, which would otherwise remain as a zombie.
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace cvtest
