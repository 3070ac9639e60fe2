// The play flow with a real Windows build: the demo game cross-built for
// Windows, installed through the launcher from the development web server and
// played through Wine, talking to the launcher's local service. The player's
// Wine prefix is the test run's (made once by the wine_prefix fixture),
// linked into the player's data folder, except where first use is the
// subject.
#include <wx/timer.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "install/program_files.h"
#include "launch/game_process.h"
#include "net/json_util.h"
#include "net/operations.h"
#include "platform/windows_compat.h"
#include "play_fixture.h"
#include "storage/user_files.h"
#include "support/wine_server_end.h"

namespace cvtest {
namespace {

namespace fs = std::filesystem;

constexpr char kSlug[] = "lantern-hollow";
constexpr char kVersion[] = "1.0.4";

class WinePlayTest : public PlayTest {
 protected:
  void SetUp() override {
    const fs::path archive =
        fs::path(CV_DEMO_CATALOGUE_DIR) / "files" / "games" / (std::string(kSlug) + "-" + kVersion + ".zip");
    if (!fs::exists(archive))
      GTEST_SKIP() << "the demo catalogue has no Windows game (no mingw-w64 cross compiler)";
    const char* prefix = std::getenv("CV_TEST_WINE_PREFIX");
    sharedPrefix_ = prefix ? prefix : "";
    if (!cv::platform::FindCompatRunner("") || !cv::platform::IsCompatPrefixReady(sharedPrefix_))
      GTEST_SKIP() << "no Wine, or the test run's Wine prefix was not made";
    fs::create_directories(FilesDir() / "games");
    fs::copy_file(archive, FilesDir() / "games" / archive.filename());
  }

  // The catalogue of the Windows game; the local service started for the
  // signed-in player, on a port of its own that the game is told.
  // `extraSettings`: lines added to launcher.cfg (read once per process, so
  // before anything reads the settings).
  cv::MainFrame* OpenWindowsGame(bool sharedPrefix = true, const std::string& extraSettings = "") {
    if (sharedPrefix) {
      fs::create_directories(cv::LauncherDataFolder());
      fs::create_directory_symlink(sharedPrefix_, cv::LauncherDataFolder() / "wine-prefix");
    }
    const std::string build = std::string(R"({"version": ")") + kVersion + R"(", "file": "games/)" + kSlug +
                              "-" + kVersion + R"(.zip"})";
    const std::string seed = std::string(R"({"games": [{"slug": ")") + kSlug +
                             R"(", "name": "Lantern Hollow", "latest_version": ")" + kVersion +
                             R"(", "build": )" + build +
                             R"(, "achievements": [{"code": "first_launch", "name": "First light",)"
                             R"( "description": "Light it."}]}]})";
    if (!StartServer(seed)) return nullptr;
    if (!extraSettings.empty()) {
      const fs::path cfg = cv::LauncherDataFolder() / "launcher.cfg";
      WriteFileText(cfg, ReadFileText(cfg) + extraSettings);
    }
    EXPECT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true));
    client_ = SignedInClient("alice", "pw");
    service_ = std::make_shared<cv::LocalIpcServer>(0);
    service_->SetSignedIn(true);
    service_->SetCatalogSlugs({kSlug});
    EXPECT_TRUE(service_->Start(*client_));
    portEnv_ = std::make_unique<ScopedEnv>("DEMO_GAME_PORT", std::to_string(service_->port()));
    auto* frame = new cv::MainFrame(client_, service_, "alice");
    frame->Show();
    PumpUntil([&] { return frame->IsShownOnScreen(); }, std::chrono::seconds(3));
    return frame;
  }

  void Install(cv::MainFrame* frame) {
    wxTEST_DIALOG(frame->InstallSelected(),
                  ExpectMessage("Install", std::string(kSlug) + " is installed and ready to play.", wxID_OK,
                                wxICON_INFORMATION));
    ASSERT_TRUE(fs::exists(Program()));
    ASSERT_TRUE(cv::platform::NeedsCompatLayer(Program().string()));
  }

  static fs::path Program() {
    return cv::GamesFolder() / kSlug / "client" / (std::string(kSlug) + "_client.exe");
  }
  static std::string GameLog() { return ReadFileText(Program().parent_path() / "demo_game.log"); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Requests the account server received from the game, by opcode.
  size_t Received(cv::Op op) {
    size_t n = 0;
    for (const cv::Json& r : server_.ReceivedRequests()) {
      if (cv::JsonMember<int>(r, "opcode", 0) != cv::Wire(op)) continue;
      const cv::Json body = r.contains("body") ? r["body"] : cv::Json();
      if (cv::JsonMember<std::string>(body, "game", "") == kSlug) ++n;
    }
    return n;
  }

  std::string sharedPrefix_;
  std::unique_ptr<ScopedEnv> portEnv_;
};

TEST_F(WinePlayTest, InstalledFromTheServerPlayedThroughWineAndTheWindowComesBack) {
  ScopedEnv seconds("DEMO_GAME_SECONDS", "1");
  cv::MainFrame* frame = OpenWindowsGame();
  ASSERT_NE(frame, nullptr);
  Install(frame);

  frame->PlaySelected();
  EXPECT_EQ(Status(frame), std::string(kSlug) + " is running.");
  EXPECT_TRUE(frame->IsPlaying());
  const std::string token = frame->RunningGameToken();
  EXPECT_TRUE(service_->IsTokenRegistered(token));

  // The window comes back when the Windows program ends, and the launch is
  // forgotten.
  ASSERT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }, std::chrono::seconds(30)))
      << GameLog();
  EXPECT_FALSE(service_->IsTokenRegistered(token));
  const std::string log = GameLog();
  EXPECT_NE(log.find("hello ok\n"), std::string::npos)
      << "a launch of the launcher's own is admitted: " << log;
  EXPECT_NE(log.find("store save ok: runs=1"), std::string::npos) << log;
  EXPECT_NE(log.find("unlock first_launch: ok=true newly_unlocked=true"), std::string::npos) << log;
  EXPECT_NE(log.find("presence \"Run 1, exploring\": ok"), std::string::npos) << log;
  EXPECT_NE(log.find(" exit\n"), std::string::npos) << "the window came back before the game ended: " << log;

  // What the game did reached the account server through the local service.
  EXPECT_EQ(Received(cv::Op::LoadSave), 1u) << "save loaded";
  EXPECT_EQ(Received(cv::Op::StoreSave), 1u) << "save stored";
  EXPECT_EQ(Received(cv::Op::UnlockAchievement), 1u) << "achievement unlocked";
  EXPECT_EQ(Received(cv::Op::SetPresence), 1u) << "presence";
  std::optional<cv::Json> save = client_->LoadSave(kSlug);
  ASSERT_TRUE(save.has_value());
  EXPECT_EQ(cv::JsonMember<int>(*save, "runs", 0), 1) << save->dump();
  EXPECT_TRUE(fs::exists(Program().parent_path() / cv::kCompatLogName))
      << "Wine's output goes beside the game";

  // A second session loads what the first stored.
  frame->PlaySelected();
  ASSERT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }, std::chrono::seconds(30)));
  EXPECT_NE(GameLog().find("store save ok: runs=2"), std::string::npos) << GameLog();
}

TEST_F(WinePlayTest, UpdateWhileRunningIsRefusedAndTheRestartForTheUpdateEndsIt) {
  ScopedEnv stay("DEMO_GAME_STAY", "1");
  cv::MainFrame* frame = OpenWindowsGame();
  ASSERT_NE(frame, nullptr);
  Install(frame);
  frame->PlaySelected();
  ASSERT_TRUE(frame->IsPlaying());
  ASSERT_TRUE(PumpUntil([] { return GameLog().find("playing until closed") != std::string::npos; },
                        std::chrono::seconds(30)))
      << GameLog();

  // Installing over the running Windows program is refused before anything
  // is downloaded.
  frame->ReturnFromPlaying();
  wxTEST_DIALOG(
      frame->InstallSelected(),
      ExpectMessage("Install",
                    "Lantern Hollow is still running, so its files cannot be replaced.\n\nClose it and try "
                    "again.",
                    wxID_OK, wxICON_WARNING));
  EXPECT_EQ(Status(frame), "Lantern Hollow is running; close it first.");
  EXPECT_TRUE(cv::IsFileInUse(Program().string()));

  // An older build is installed now (as when the server has published a
  // newer one): the restart ends the running copy, installs and starts again.
  WriteFileText(cv::GamesFolder() / kSlug / ".installed_version", "1.0.3\n");
  frame->RestartForUpdate(kSlug);
  EXPECT_EQ(ReadFileText(cv::GamesFolder() / kSlug / ".installed_version"), std::string(kVersion) + "\n");
  EXPECT_EQ(Status(frame), std::string(kSlug) + " is running.");
  ASSERT_TRUE(
      PumpUntil([] { return Count(GameLog(), "playing until closed") == 2; }, std::chrono::seconds(30)))
      << GameLog();
  EXPECT_EQ(Count(GameLog(), "hello ok"), 2u) << GameLog();

  cv::EndProgramProcesses(Program().string());
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(cv::IsFileInUse(Program().string()));
}

TEST_F(WinePlayTest, WithoutWineThePlayerIsToldWhatToInstallAndNothingStarts) {
  cv::MainFrame* frame = OpenWindowsGame();
  ASSERT_NE(frame, nullptr);
  Install(frame);
  TempDir noWine;
  ScopedEnv path("PATH", noWine.str());
  wxTEST_DIALOG(
      frame->PlaySelected(),
      ExpectMessage("Play",
                    "Lantern Hollow is a Windows game. To play it here, install Wine, the compatibility "
                    "layer that runs Windows games on Linux (on Debian and Ubuntu it is the package "
                    "\"wine\"), then press Play again.",
                    wxID_OK, wxICON_WARNING));
  EXPECT_EQ(Status(frame), "Lantern Hollow needs Wine, which is not installed.");
  EXPECT_FALSE(frame->IsPlaying());
  EXPECT_TRUE(frame->IsShown());
  EXPECT_TRUE(frame->RunningGameToken().empty());
  EXPECT_FALSE(service_->ClaimToken(kSlug).size()) << "no launch was registered";
  EXPECT_FALSE(fs::exists(Program().parent_path() / "demo_game.log")) << "nothing was started";
  EXPECT_FALSE(fs::exists(Program().parent_path() / cv::kCompatLogName));
  EXPECT_EQ(Utf8(frame->GamesList()->GetString(0)), "Lantern Hollow (installed)") << "the row is unchanged";
}

// launcher.cfg's "wine" names the Wine program: it is the one used, and when
// it is missing the message says that the setting names it.
TEST_F(WinePlayTest, TheWineSettingNamesTheWineProgram) {
  ScopedEnv seconds("DEMO_GAME_SECONDS", "0");
  const fs::path used = root_.path() / "wrapper-used";
  const fs::path wrapper = root_.path() / "my wine" / "wine-wrapper";
  fs::create_directories(wrapper.parent_path());
  WriteFileText(wrapper, "#!/bin/sh\necho \"$@\" >> '" + used.string() + "'\nexec wine \"$@\"\n");
  fs::permissions(wrapper, fs::perms(0755));
  cv::MainFrame* frame = OpenWindowsGame(true, "wine=" + wrapper.string() + "\n");
  ASSERT_NE(frame, nullptr);
  Install(frame);
  frame->PlaySelected();
  ASSERT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }, std::chrono::seconds(30)));
  EXPECT_EQ(ReadFileText(used), Program().string() + "\n");
  EXPECT_NE(GameLog().find("hello ok"), std::string::npos) << GameLog();

  fs::remove(wrapper);
  wxTEST_DIALOG(
      frame->PlaySelected(),
      ExpectMessage("Play",
                    "Lantern Hollow is a Windows game. To play it here, install Wine, the compatibility "
                    "layer that runs Windows games on Linux (on Debian and Ubuntu it is the package "
                    "\"wine\"), then press Play again.\n\nThe launcher's settings name \"" +
                        wrapper.string() + "\" as the Wine program, and it was not found.",
                    wxID_OK, wxICON_WARNING));
  EXPECT_FALSE(frame->IsPlaying());
}

TEST_F(WinePlayTest, FirstUseSaysSoWhilePreparingAndTheFirstStartWaitsForIt) {
  ScopedEnv seconds("DEMO_GAME_SECONDS", "0");
  cv::MainFrame* frame = OpenWindowsGame(false);
  ASSERT_NE(frame, nullptr);
  Install(frame);
  const fs::path prefix = cv::LauncherDataFolder() / "wine-prefix";
  ASSERT_FALSE(fs::exists(prefix));
  const WineServerEnd server(prefix.string());

  // What the window shows while the prefix is made, sampled by a timer: it
  // only fires when the GUI thread keeps handling events.
  std::set<std::string> seen;
  int ticks = 0;
  wxTimer sampler;
  sampler.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    ++ticks;
    seen.insert(Status(frame));
  });
  sampler.Start(50);
  frame->PlaySelected();
  sampler.Stop();
  EXPECT_TRUE(seen.count("Preparing Windows compatibility for the first start..."))
      << "seen: " << seen.size();
  EXPECT_GT(ticks, 10) << "the window did not handle events while the prefix was made";
  EXPECT_TRUE(cv::platform::IsCompatPrefixReady(prefix.string()));
  EXPECT_EQ(Status(frame), std::string(kSlug) + " is running.");
  ASSERT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }, std::chrono::seconds(30)));
  EXPECT_NE(GameLog().find("hello ok"), std::string::npos) << GameLog();
}

}  // namespace
}  // namespace cvtest
