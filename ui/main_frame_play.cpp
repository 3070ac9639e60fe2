#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "client/server_client.h"
#include "install/game_records.h"
#include "ipc/local_ipc_server.h"
#include "launch/game_executable.h"
#include "launch/game_process.h"
#include "platform/window_activation.h"
#include "ui/main_frame.h"
#include "ui/play_flow.h"
#include "ui/playing_tray_icon.h"
#include "ui/utf8_text.h"
#include "ui/windows_compat_flow.h"

namespace cv {
namespace {

std::optional<std::string> FindProgram(const std::string& slug) {
  std::optional<std::string> folder = GameFolder(slug);
  if (!folder) return std::nullopt;
  return FindGameExecutable(*folder, slug);
}

// Whether other threads may still post to the application object; closed
// for good by StopPostingToGuiThread. A post holds the lock from its look at
// the application to the end of its CallAfter, so the application's
// destruction can never begin in between.
std::mutex g_postingLock;
bool g_postingOpen = true;  // guarded by g_postingLock

// Posts `work` to the GUI thread for the live main window; dropped when the
// application is being destroyed or gone, or the window is gone by the time
// it runs. Any thread.
template <typename Work>
void PostToMainFrame(Work work) {
  std::lock_guard<std::mutex> hold(g_postingLock);
  if (!g_postingOpen || wxTheApp == nullptr) return;
  wxTheApp->CallAfter([work]() {
    if (MainFrame* frame = LiveMainFrame()) work(*frame);
  });
}

}  // namespace

void MainFrame::LaunchGame(const Json& entry, const Json& intent) {
  const GameEntry game = ReadGameEntry(entry);
  const wxString name = Utf8(game.name);
  std::optional<std::string> folder = GameFolder(game.slug);
  std::optional<std::string> program = FindProgram(game.slug);
  if (!program) {
    SetStatus(name + " is not installed yet.");
    wxMessageBox(name + " is not installed. Install it from the games list first.", "Play", wxOK | wxICON_WARNING,
                 this);
    return;
  }

  SetStatus("Checking for an update to " + name + "...");
  std::optional<Json> build = client_->GetBuildInfo(game.slug, kBuildPlatform);
  if (!build || !BuildExists(*build)) {
    SetStatus("Could not check " + name + " for updates.");
    wxMessageBox("Could not check whether " + name +
                     " is up to date, so it was not started.\n\nCheck your connection and try again.",
                 "Play", wxOK | wxICON_WARNING, this);
    return;
  }

  if (NeedsUpdate(*folder, game, ReadBuildInfo(*build))) {
    SetStatus("Updating " + name + " before it starts...");
    if (!InstallGame(entry, *build)) return;
    program = FindProgram(game.slug);
    if (!program) {
      SetStatus(name + " did not install properly.");
      wxMessageBox("The update to " + name + " did not leave a program to start. Try installing it again.", "Play",
                   wxOK | wxICON_ERROR, this);
      return;
    }
  }

  const std::string workingFolder = std::filesystem::path(*program).parent_path().string();
  // A Windows build where Windows programs are not native needs Wine, and its
  // first start waits for the player's Wine prefix; nothing is registered
  // until that is settled.
  const CompatSettings compat = PlayerCompatSettings();
  if (!ReadyToStart(*this, name, *program, compat)) return;
  std::string token;
  if (localService_) {
    localService_->SetIntent(game.slug, intent);
    token = localService_->IssueToken(game.slug);
  }
  // Without a launch token the service could not tell this start from any
  // other program's connection: the game is not started then.
  const bool tokenMissing = localService_ && token.empty();
  if (!tokenMissing && StartGameProcess(*program, workingFolder, MakeGameEndedCallback(localService_, token), compat)) {
    SetStatus(Utf8(game.slug) + " is running.");
    HideWhilePlaying(token);
    return;
  }
  if (localService_) {
    localService_->RemoveToken(token);
    localService_->TakeIntent(game.slug);
  }
  SetStatus("Could not start the game.");
  wxMessageBox("Failed to start the game.", "Play", wxOK | wxICON_ERROR, this);
}

void MainFrame::HideWhilePlaying(const std::string& token) {
  if (playingIcon_ != nullptr) return;
  runningGameToken_ = token;
  auto* icon = new PlayingTrayIcon([this]() { ReturnFromPlaying(); });
  wxIcon image = wxArtProvider::GetIcon(wxART_EXECUTABLE_FILE, wxART_OTHER, wxSize(16, 16));
  if (!image.IsOk()) image = wxArtProvider::GetIcon(wxART_INFORMATION, wxART_OTHER, wxSize(16, 16));
  // Some desktops accept the icon without having anywhere to show it; without a
  // notification area the window must stay reachable, so that counts as a
  // failure to set the icon.
  const bool shown = image.IsOk() && wxTaskBarIcon::IsAvailable() &&
                     icon->SetIcon(image, "Corvessa Vevururovaz Launcher -- a game is running");
  if (!shown) {
    delete icon;
    return;
  }
  playingIcon_ = icon;
  Hide();
  playWatchTimer_.Start(1500, wxTIMER_CONTINUOUS);
  // This toolkit port has no balloons on the icon itself; a desktop
  // notification carries the same words (with the information icon: the
  // notification service here takes no icon-less notices). It deletes itself
  // when dismissed.
  auto* balloon = new wxNotificationMessage(
      "Corvessa Vevururovaz Launcher",
      "The launcher is waiting in the notification area while you play. It comes back on its own when the game "
      "closes.");
  balloon->Bind(wxEVT_NOTIFICATION_MESSAGE_DISMISSED, [balloon](wxCommandEvent&) { wxTheApp->ScheduleForDestruction(balloon); });
  balloon->Show(wxNotificationMessage::Timeout_Auto);
}

void MainFrame::ReturnFromPlaying() {
  playWatchTimer_.Stop();
  runningGameToken_.clear();
  if (playingIcon_ != nullptr) {
    playingIcon_->RemoveIcon();
    playingIcon_->Destroy();
    playingIcon_ = nullptr;
  }
  Show();
  Raise();
  // A request a later start left while the window hid is answered by now;
  // left in place, the next game's first watch tick would show the window.
  platform::TakeShowRequest(std::string(GetTitle().utf8_str()));
  RefreshGames();
}

void StopPostingToGuiThread() {
  std::lock_guard<std::mutex> hold(g_postingLock);
  g_postingOpen = false;
}

std::function<void()> MakeGameEndedCallback(std::weak_ptr<LocalIpcServer> service, std::string token) {
  return [service = std::move(service), token = std::move(token)]() {
    if (std::shared_ptr<LocalIpcServer> live = service.lock()) live->RemoveToken(token);
    PostToMainFrame([](MainFrame& frame) { frame.ReturnFromPlaying(); });
  };
}

std::function<std::string(const std::string&)> MakeRequestGameCheck(std::shared_ptr<ServerClient> client) {
  return [client = std::move(client)](const std::string& slug) -> std::string {
    std::optional<std::string> folder = GameFolder(slug);
    if (!folder || !FindGameExecutable(*folder, slug)) return "";
    std::optional<Json> build = client->GetBuildInfo(slug, kBuildPlatform);
    if (!build || !BuildExists(*build)) return "";
    GameEntry game;
    game.slug = slug;
    const BuildInfo info = ReadBuildInfo(*build);
    if (info.version.empty()) {
      // The build names no version, so an install recorded the catalogue's
      // latest_version: compare with that. Without the catalogue the answer
      // is unknown and the game is let in, as when the build cannot be asked.
      std::optional<Json> games = client->GetGames();
      const Json* listed = nullptr;
      if (games && games->is_array()) {
        for (const Json& entry : *games) {
          if (JsonMember(entry, "slug", "") == slug) {
            listed = &entry;
            break;
          }
        }
      }
      if (listed == nullptr) return "";
      game = ReadGameEntry(*listed);
    }
    if (!NeedsUpdate(*folder, game, info)) return "";
    PostToMainFrame([slug](MainFrame& frame) { frame.RestartForUpdate(slug); });
    return "This game has an update. The launcher is closing it to install the update, and will start it again.";
  };
}

}  // namespace cv
