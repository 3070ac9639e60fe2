#pragma once

// The play tests' fixture: a catalogue of one game "tiny", a signed-in
// client and a local service on a port of its own.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "app/launcher_app.h"
#include "client/server_client.h"
#include "gui_test_support.h"
#include "ipc/local_ipc_server.h"
#include "storage/user_files.h"
#include "ui/main_frame.h"
#include "ui/play_flow.h"
#include "ui/playing_tray_icon.h"

extern char** environ;

namespace cvtest {
namespace {

constexpr char kProgram[] = "client/tiny_client.exe";

// No archive exists for this build: any download attempt would fail loudly.
constexpr char kNoArchiveBuild[] =
    R"({"version": "1.0", "url": "{http_base}/games/absent.zip", "checksum": ""})";

class PlayTest : public LauncherFixture {
 protected:
  // One game "tiny" at version `version`; its windows build is `build`.
  cv::MainFrame* Open(const std::string& build, const std::string& version = "1.0") {
    const std::string seed = R"({"games": [{"slug": "tiny", "name": "Tiny", "latest_version": ")" + version +
                             R"(", "build": )" + build + "}]}";
    if (!StartServer(seed)) return nullptr;
    EXPECT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true));
    client_ = SignedInClient("alice", "pw");
    service_ = std::make_shared<cv::LocalIpcServer>(0);
    auto* frame = new cv::MainFrame(client_, service_, "alice");
    frame->Show();
    PumpUntil([&] { return frame->IsShownOnScreen(); }, std::chrono::seconds(3));
    return frame;
  }

  // A game that runs until the test creates its stop file (or its folder is
  // gone, so a failed test leaves nothing running).
  std::string WaitingGame() const {
    const std::string stop = StopFile().string();
    const std::string folder = root_.path().string();
    return ScriptGame("while [ -d '" + folder + "' ] && [ ! -e '" + stop + "' ]; do sleep 0.05; done");
  }
  std::filesystem::path StopFile() const { return root_.path() / "stop-game"; }

 public:
  void EndGame() const { WriteFileText(StopFile(), "stop"); }

 protected:
  // The window with the game "tiny" installed and started through the play
  // command, hidden behind the playing icon; null (after a failure) otherwise.
  cv::MainFrame* OpenPlaying() {
    InstallFakeGame("tiny", {{kProgram, WaitingGame()}}, "1.0");
    cv::MainFrame* frame = Open(kNoArchiveBuild);
    if (frame == nullptr) return nullptr;
    frame->PlaySelected();
    EXPECT_TRUE(frame->IsPlaying());
    return frame->IsPlaying() ? frame : nullptr;
  }

  // The window with "tiny" installed (not started) and bob, a second
  // account, as alice's friend; null (after a failure) otherwise.
  cv::MainFrame* OpenWithFriend() {
    InstallFakeGame("tiny", {{kProgram, WaitingGame()}}, "1.0");
    cv::MainFrame* frame = Open(kNoArchiveBuild);
    EXPECT_TRUE(server_.CreateAccount("bob", "pw", "bob@example.org", true));
    EXPECT_TRUE(server_.Admin({"friends", "alice", "bob"}).has_value());
    return frame;
  }

  // After the icon's show action: the window is back and the icon gone while
  // the game, whose token stays registered, runs on until it is ended.
  void ExpectBackWhileTheGameRuns(cv::MainFrame* frame, const std::string& token) {
    EXPECT_TRUE(frame->IsShown());
    EXPECT_FALSE(frame->IsPlaying());
    EXPECT_TRUE(service_->IsTokenRegistered(token)) << "the game is still running";
    EndGame();
    EXPECT_TRUE(PumpUntil([&] { return !service_->IsTokenRegistered(token); }));
  }

  // Lets the toolkit run for `time` (timers tick, the window manager acts).
  static void PumpFor(std::chrono::milliseconds time) {
    PumpUntil([] { return false; }, time);
  }

  std::string Status(cv::MainFrame* frame) const { return Utf8(frame->StatusLine()->GetLabelText()); }

  // The request-game check, run on a thread of its own as the local
  // service's handlers run it.
  static std::string RunCheckOnHandlerThread(const std::function<std::string(const std::string&)>& check,
                                             const std::string& slug) {
    std::string answer = "unset";
    std::thread handler([&] { answer = check(slug); });
    handler.join();
    return answer;
  }

  // A game installed at 0.9 signs in on its own while the server's build is
  // `build` (the catalogue lists 1.0): it is refused, then the launcher
  // installs the build, records 1.0 and starts the game.
  void ExpectRefusedAndRestarted(const std::string& build) {
    InstallFakeGame("tiny", {{kProgram, ScriptGame("exit 0")}}, "0.9");
    MakeArchive("tiny-1.0.zip", {{kProgram, WaitingGame()}});
    cv::MainFrame* frame = Open(build);
    ASSERT_NE(frame, nullptr);
    auto check = cv::MakeRequestGameCheck(client_);
    EXPECT_EQ(RunCheckOnHandlerThread(check, "tiny"),
              "This game has an update. The launcher is closing it to install the update, and will start it "
              "again.");
    EXPECT_EQ(check("unknown"), "");
    // The posted restart installs the update and starts the game.
    EXPECT_TRUE(PumpUntil([&] { return frame->IsPlaying(); }, std::chrono::seconds(20)));
    EXPECT_EQ(ReadFileText(cv::GamesFolder() / "tiny/.installed_version"), "1.0\n");
    EXPECT_EQ(check("tiny"), "") << "up to date now";
    EndGame();
    EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }));
  }

  std::shared_ptr<cv::ServerClient> client_;
  std::shared_ptr<cv::LocalIpcServer> service_;
};

}  // namespace
}  // namespace cvtest
