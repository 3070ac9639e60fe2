#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>

#include <functional>
#include <string>

#include "platform/window_activation.h"
#include "play/play_session.h"
#include "ui/main_frame.h"
#include "ui/play_flow.h"
#include "ui/playing_tray_icon.h"
#include "ui/utf8_text.h"
#include "ui/windows_compat_flow.h"

namespace cv {
namespace {

// The window's side of a start: the steps on the status line, the update
// through the window's install, and the pulsing dialog while Wine prepares.
class WindowPlayHost : public PlayHost {
 public:
  WindowPlayHost(MainFrame& frame, const wxString& name) : frame_(frame), name_(name) {}

  void Begin(PlayStep step) override {
    switch (step) {
      case PlayStep::CheckingBuild:
        frame_.SetStatus("Checking for an update to " + name_ + "...");
        break;
      case PlayStep::Updating:
        frame_.SetStatus("Updating " + name_ + " before it starts...");
        break;
      case PlayStep::PreparingCompat:
        frame_.SetStatus(kPreparingCompatText);
        break;
    }
  }
  bool InstallUpdate(const Json& entry, const Json& build) override {
    return frame_.InstallGame(entry, build);
  }
  void WaitUntil(const std::function<bool()>& finished) override { WaitWithPulsingDialog(frame_, finished); }

 private:
  MainFrame& frame_;
  const wxString name_;
};

}  // namespace

void MainFrame::LaunchGame(const Json& entry, const Json& intent) {
  const wxString name = Utf8(ReadGameEntry(entry).name);
  WindowPlayHost host(*this, name);
  PlaySession session(*client_, localService_, PlayerCompatSettings(), PostReturnFromPlaying);
  const PlayOutcome outcome = session.Start(entry, intent, host);
  if (!outcome.failure) {
    SetStatus(Utf8(outcome.game.slug) + " is running.");
    HideWhilePlaying(outcome.token);
    return;
  }
  switch (*outcome.failure) {
    case PlayFailure::NotInstalled:
      SetStatus(name + " is not installed yet.");
      wxMessageBox(name + " is not installed. Install it from the games list first.", "Play",
                   wxOK | wxICON_WARNING, this);
      return;
    case PlayFailure::BuildUnavailable:
      SetStatus("Could not check " + name + " for updates.");
      wxMessageBox("Could not check whether " + name +
                       " is up to date, so it was not started.\n\nCheck your connection and try again.",
                   "Play", wxOK | wxICON_WARNING, this);
      return;
    case PlayFailure::UpdateFailed:
      return;  // the install has said why
    case PlayFailure::NoProgramAfterUpdate:
      SetStatus(name + " did not install properly.");
      wxMessageBox("The update to " + name + " did not leave a program to start. Try installing it again.",
                   "Play", wxOK | wxICON_ERROR, this);
      return;
    case PlayFailure::NoCompatLayer:
      ReportNoCompatLayer(*this, name, outcome.detail);
      return;
    case PlayFailure::CompatPrepare:
      ReportCompatPrepareFailure(*this, name, outcome.detail);
      return;
    case PlayFailure::NoToken:
    case PlayFailure::StartFailed:
      SetStatus("Could not start the game.");
      wxMessageBox("Failed to start the game.", "Play", wxOK | wxICON_ERROR, this);
      return;
  }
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
  auto* balloon = new wxNotificationMessage("Corvessa Vevururovaz Launcher",
                                            "The launcher is waiting in the notification area while you "
                                            "play. It comes back on its own when the game "
                                            "closes.");
  balloon->Bind(wxEVT_NOTIFICATION_MESSAGE_DISMISSED,
                [balloon](wxCommandEvent&) { wxTheApp->ScheduleForDestruction(balloon); });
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

}  // namespace cv
