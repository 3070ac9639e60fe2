/*
 * Runs the launcher's main window: a catalogue of games from the account server, one button that
 * installs, updates or plays the selected game, and menus leading to the other dialogs.
 * RefreshGames fills catalog_ and the list together, so a list row is also the index of its entry,
 * and the selection methods build on that. Two timers work beside the user: one polls for
 * notifications, the other watches a running game and brings the window back when its token is no
 * longer registered. The window also publishes itself under a per-user name, through which it can
 * be asked to come forward.
 */
#include "ui/main_frame.h"

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/server_client.h"
#include "install/game_records.h"
#include "install/program_files.h"
#include "ipc/local_ipc_server.h"
#include "launch/game_executable.h"
#include "notify/notification_poll.h"
#include "platform/window_activation.h"
#include "platform/window_handover.h"
#include "storage/user_files.h"
#include "ui/accounts_dialog.h"
#include "ui/achievements_dialog.h"
#include "ui/friends_dialog.h"
#include "ui/list_box_style.h"
#include "ui/playing_tray_icon.h"
#include "ui/utf8_text.h"

namespace cv {
namespace {

// GUI thread only.
MainFrame* g_liveMainFrame = nullptr;

}  // namespace

MainFrame* LiveMainFrame() { return g_liveMainFrame; }

std::string MainWindowBusName() {
  // The lock's scope (user and home folder) as a bus-name element: 64-bit
  // FNV-1a in hexadecimal.
  const std::string scope =
      std::string(wxGetUserId().utf8_str()) + '\n' + std::string(wxGetHomeDir().utf8_str());
  // The line break between the two parts keeps user "ab" with folder "c" apart from "a" with "bc".
  // A byte is mixed in by exclusive or before the multiplication, and the product wraps at 64
  // bits, as unsigned arithmetic does.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : scope) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  // The "h" is needed because an element of a bus name must not begin with a digit, which the hash
  // may.
  return std::string("com.CorvessaVevururovaz.Launcher.h") + hex;
}

MainFrame::MainFrame(std::shared_ptr<ServerClient> client, std::shared_ptr<LocalIpcServer> localService,
                     const wxString& userName)
    : wxFrame(nullptr, wxID_ANY, kMainWindowTitle),
      client_(std::move(client)),
      localService_(std::move(localService)),
      userName_(userName) {
  panel_ = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* signedInAs = new wxStaticText(panel_, wxID_ANY, wxString());
  signedInAs->SetLabelText("Signed in as " + userName_ + ".");
  column->Add(signedInAs, 0, wxLEFT | wxRIGHT | wxTOP, 8);
  column->Add(new wxStaticText(panel_, wxID_ANY, "&Games:"), 0, wxLEFT | wxRIGHT | wxTOP, 8);
  gamesList_ = new wxListBox(panel_, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE,
                             wxDefaultValidator, "Games");
  KeepHiddenHeaderPlain(*gamesList_);
  column->Add(gamesList_, 1, wxEXPAND | wxALL, 8);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  actionButton_ = new wxButton(panel_, wxID_ANY, "&Install");
  auto* achievements = new wxButton(panel_, wxID_ANY, "Achie&vements");
  auto* friends = new wxButton(panel_, wxID_ANY, "&Friends (F4)");
  auto* signOut = new wxButton(panel_, wxID_ANY, "Sign &out");
  for (wxButton* b : {actionButton_, achievements, friends, signOut}) buttons->Add(b, 0, wxALL, 4);
  column->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL, 0);

  status_ = new wxStaticText(panel_, wxID_ANY, "Ready.", wxDefaultPosition, wxDefaultSize, 0, "Status");
  column->Add(status_, 0, wxEXPAND | wxALL, 8);
  panel_->SetSizer(column);
  // The toolkit's own default frame size (about 400 pixels wide on GTK) cuts
  // the button row off; start with room for all of it and a few games.
  const wxSize least = column->GetMinSize();
  // The result is the larger of the content's need and a fixed floor. At normal scaling a least
  // size of 400 by 200 gives a width of max(400, 520) = 520 and a height of max(200 + 120, 360) =
  // 360.
  SetClientSize(wxSize(std::max(least.x, FromDIP(520)), std::max(least.y + FromDIP(120), FromDIP(360))));

  actionButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { PlaySelected(); });
  achievements->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowAchievements(); });
  friends->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowFriends(); });
  signOut->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { SignOut(); });
  const int friendsKeyId = wxWindow::NewControlId();
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { ShowFriends(); }, friendsKeyId);
  wxAcceleratorEntry f4(wxACCEL_NORMAL, WXK_F4, friendsKeyId);
  SetAcceleratorTable(wxAcceleratorTable(1, &f4));
  gamesList_->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { UpdatePlayButton(); });
  gamesList_->Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent&) { PlaySelected(); });

  BuildMenuBar();
  RefreshGames();

  notificationPoll_ = std::make_unique<NotificationPoll>(client_);

  notificationTimer_.SetOwner(this, kNotificationTimerId);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { PollNotifications(); }, kNotificationTimerId);
  playWatchTimer_.SetOwner(this, kPlayWatchTimerId);
  Bind(wxEVT_TIMER, &MainFrame::OnPlayWatchTimer, this, kPlayWatchTimerId);

  PollNotifications();
  notificationTimer_.Start(10000, wxTIMER_CONTINUOUS);
  CheckForLauncherUpdate(false);
  gamesList_->SetFocus();
  // The window is made reachable last, when the widgets and timers that a call from outside might
  // touch already exist.
  g_liveMainFrame = this;
  published_ = platform::PublishedWindow::Publish(MainWindowBusName(), [this]() { BringForward(); });
}

MainFrame::~MainFrame() {
  // The callback given to Publish captures this frame, so the publication is withdrawn before
  // anything else is taken down.
  published_.reset();
  notificationTimer_.Stop();
  playWatchTimer_.Stop();
  if (playingIcon_ != nullptr) {
    playingIcon_->RemoveIcon();
    delete playingIcon_;
    playingIcon_ = nullptr;
  }
  // Compared first, so that destroying one frame does not clear the pointer to another that has
  // since taken its place.
  if (g_liveMainFrame == this) g_liveMainFrame = nullptr;
}

void MainFrame::BuildMenuBar() {
  auto* games = new wxMenu;
  games->Append(wxID_REFRESH, "&Refresh games\tF5", wxString());
  games->AppendSeparator();
  games->Append(wxID_EXIT, "E&xit", wxString());

  auto* account = new wxMenu;
  account->Append(kMenuAchievements, "&Achievements...", wxString());
  account->Append(kMenuFriends, "&Friends...\tF4", wxString());
  account->AppendSeparator();
  account->Append(kMenuCheckForUpdates, "Check for launcher &updates...", wxString());
  account->Append(kMenuSignOut, "Sign &out", wxString());

  auto* bar = new wxMenuBar;
  bar->Append(games, "&Games");
  bar->Append(account, "&Account");

  // The account server decides who is an administrator: it answers a look-up
  // only for them. Asked once, when the window is built.
  if (client_->LookUpUserReply(std::string(userName_.utf8_str())).ok()) {
    auto* users = new wxMenu;
    users->Append(kMenuAllAccounts, "All &accounts...", wxString());
    users->Append(kMenuLookUpUser, "&Look up a user...", wxString());
    users->AppendSeparator();
    users->Append(kMenuApproveEmail, "&Approve their email address...", wxString());
    users->Append(kMenuResendVerification, "&Resend the verification email...", wxString());
    users->Append(kMenuChangeEmail, "&Change their email address...", wxString());
    users->AppendSeparator();
    users->Append(kMenuBan, "&Ban an account...", wxString());
    users->Append(kMenuUnban, "&Unban an account...", wxString());
    bar->Append(users, "&Users");
  }
  SetMenuBar(bar);

  // Binds a command id to a handler that gets the frame as its argument. The Users commands are
  // bound for everyone, but without that menu no item of this bar sends their ids.
  auto on = [this](int id, auto handler) {
    Bind(
        wxEVT_MENU, [this, handler](wxCommandEvent&) { handler(this); }, id);
  };
  on(wxID_REFRESH, [](MainFrame* f) { f->RefreshGames(); });
  on(wxID_EXIT, [](MainFrame* f) { f->Close(false); });
  on(kMenuAchievements, [](MainFrame* f) { f->ShowAchievements(); });
  on(kMenuFriends, [](MainFrame* f) { f->ShowFriends(); });
  on(kMenuCheckForUpdates, [](MainFrame* f) { f->CheckForLauncherUpdate(true); });
  on(kMenuSignOut, [](MainFrame* f) { f->SignOut(); });
  on(kMenuAllAccounts, [](MainFrame* f) { f->ShowAccounts(); });
  on(kMenuLookUpUser, [](MainFrame* f) { f->LookUpUserDetails(); });
  on(kMenuApproveEmail, [](MainFrame* f) { f->ApproveEmail(); });
  on(kMenuResendVerification, [](MainFrame* f) { f->ResendVerification(); });
  on(kMenuChangeEmail, [](MainFrame* f) { f->ChangeEmail(); });
  on(kMenuBan, [](MainFrame* f) { f->SetBanned(true); });
  on(kMenuUnban, [](MainFrame* f) { f->SetBanned(false); });
}

// A failed request or a reply that is not an array leaves both the list and catalog_ empty. The
// earlier selection is not kept: the first game is selected again.
void MainFrame::RefreshGames() {
  gamesList_->Clear();
  std::optional<Json> games = client_->GetGames();
  catalog_ = games && games->is_array() ? std::move(*games) : Json::array();

  for (const Json& entry : catalog_) {
    // The label falls back from name to slug to "?", because dropping an entry would shift the
    // rows after it against catalog_.
    std::string label = JsonMember(entry, "name", "");
    if (label.empty()) label = JsonMember(entry, "slug", "");
    if (label.empty()) label = "?";
    const char* suffix = " (not installed)";
    switch (GetInstallState(entry)) {
      case InstallState::NotInstalled:
        suffix = " (not installed)";
        break;
      case InstallState::UpdateAvailable:
        suffix = " (update available)";
        break;
      case InstallState::UpToDate:
        suffix = " (installed)";
        break;
    }
    gamesList_->Append(Utf8(label) + suffix);
  }
  if (!catalog_.empty()) gamesList_->SetSelection(0);
  // Setting the selection from code sends no wxEVT_LISTBOX, so the button is brought up to date by
  // hand.
  UpdatePlayButton();
  SetStatus(catalog_.empty() ? "No games are available yet." : "Ready.");

  // After an empty or failed fetch the local service is not called, so a passing failure does not
  // hand it an empty set of slugs. Entries without a slug are left out.
  if (localService_ && !catalog_.empty()) {
    std::vector<std::string> slugs;
    for (const Json& entry : catalog_) {
      std::string slug = JsonMember(entry, "slug", "");
      if (!slug.empty()) slugs.push_back(std::move(slug));
    }
    localService_->SetCatalogSlugs(std::move(slugs));
  }
}

std::optional<size_t> MainFrame::SelectedIndex() const {
  const int row = gamesList_->GetSelection();
  if (row == wxNOT_FOUND || row < 0 || static_cast<size_t>(row) >= catalog_.size()) return std::nullopt;
  return static_cast<size_t>(row);
}

// Hands back a copy, so callers can go on using the entry after a refresh has replaced catalog_.
// It tells the user itself when nothing is selected, so callers just return.
std::optional<Json> MainFrame::GetSelectedGame() {
  std::optional<size_t> index = SelectedIndex();
  if (!index) {
    wxMessageBox("Select a game from the list first.", "Nothing selected", wxOK | wxICON_INFORMATION, this);
    return std::nullopt;
  }
  return catalog_[*index];
}

void MainFrame::UpdatePlayButton() {
  std::optional<size_t> index = SelectedIndex();
  if (!index) {
    actionButton_->SetLabel("&Install");
    actionButton_->Disable();
    return;
  }
  actionButton_->Enable();
  switch (GetInstallState(catalog_[*index])) {
    case InstallState::UpdateAvailable:
      actionButton_->SetLabel("&Update");
      break;
    case InstallState::UpToDate:
      actionButton_->SetLabel("&Play");
      break;
    case InstallState::NotInstalled:
      actionButton_->SetLabel("&Install");
      break;
  }
  panel_->Layout();
}

void MainFrame::SetStatus(const wxString& text) {
  status_->SetLabelText(text);
  panel_->Layout();
}

std::optional<Json> MainFrame::FindGameBySlug(const std::string& slug) const {
  for (const Json& entry : catalog_) {
    if (JsonMember(entry, "slug", "") == slug) return entry;
  }
  return std::nullopt;
}

void MainFrame::PlaySelected() {
  std::optional<Json> entry = GetSelectedGame();
  if (!entry) return;
  // The state is read again at the click rather than taken from the button's label, which may be
  // out of date. An update takes the same path as a first install.
  if (GetInstallState(*entry) == InstallState::UpToDate) {
    LaunchGame(*entry, Json::object());
  } else {
    InstallSelected();
  }
}

void MainFrame::InstallSelected() {
  std::optional<Json> entry = GetSelectedGame();
  if (!entry) return;
  const std::string slug = JsonMember(*entry, "slug", "");
  const wxString slugText = Utf8(slug);
  SetStatus("Checking for a Windows build of " + slugText + "...");
  std::optional<Json> reply = client_->GetBuildInfo(slug, kBuildPlatform);
  // A failed request and a reply without a build share the message below. When InstallGame returns
  // false nothing more is said here, and the status line stays as it then stands.
  if (reply && BuildExists(*reply)) {
    if (InstallGame(*entry, *reply)) {
      const wxString done = slugText + " is installed and ready to play.";
      SetStatus(done);
      wxMessageBox(done, "Install", wxOK | wxICON_INFORMATION, this);
    }
    return;
  }
  const wxString none = "No Windows build is available for this game.";
  SetStatus(none);
  wxMessageBox(none, "Install", wxOK | wxICON_EXCLAMATION, this);
}

void MainFrame::ShowAchievements() {
  std::optional<Json> entry = GetSelectedGame();
  if (!entry) return;
  AchievementsDialog dialog(this, *client_, JsonMember(*entry, "slug", ""), AchievementsDialogTitle(*entry));
  // This dialog is filled by its opener, unlike FriendsDialog, which loads its list while being
  // constructed.
  dialog.Reload();
  dialog.ShowModal();
}

void MainFrame::ShowFriends() {
  std::optional<std::pair<std::string, std::string>> invite;
  {
    // The inner block destroys the dialog, and its refresh timer with it, before a game is
    // launched. The invite is copied out first, as InviteChoice returns a reference into the
    // dialog.
    FriendsDialog dialog(this, *client_, catalog_);
    dialog.ShowModal();
    invite = dialog.InviteChoice();
  }
  if (!invite) return;
  std::optional<Json> entry = FindGameBySlug(invite->first);
  if (!entry) return;
  // For a friend "ann" the launch gets {"invite": "ann"}, where a plain start passes an empty
  // object.
  LaunchGame(*entry, Json{{"invite", invite->second}});
}

void MainFrame::ShowAccounts() {
  AccountsDialog dialog(this, *client_);
  dialog.ShowModal();
}

void MainFrame::SignOut() {
  if (wxMessageBox("Sign out and forget your saved password on this computer?", "Sign out",
                   wxYES_NO | wxICON_QUESTION, this) != wxYES) {
    return;
  }
  DeleteSavedSignIn();
  wxMessageBox("Signed out. The launcher will close; start it again to sign in.", "Sign out",
               wxOK | wxICON_INFORMATION, this);
  // true means that a close handler cannot veto, unlike the Close(false) of the Exit command.
  Close(true);
}

void MainFrame::RestartForUpdate(const std::string& slug) {
  // restartSet_ holds the slugs whose restart is under way. insert reports false for one already
  // there, so a second request arriving during the launch is dropped. The slug is erased at the
  // end, so that a later update can restart the game again.
  if (!restartSet_.insert(slug).second) return;
  if (std::optional<Json> entry = FindGameBySlug(slug)) {
    if (std::optional<std::string> folder = GameFolder(slug)) {
      // The running program is ended before the new launch. Without a known folder or program that
      // step is skipped and the game is launched all the same.
      if (std::optional<std::string> program = FindGameExecutable(*folder, slug))
        EndProgramProcesses(*program);
    }
    Show();
    Raise();
    LaunchGame(*entry, Json::object());
  }
  restartSet_.erase(slug);
}

void MainFrame::OnPlayWatchTimer(wxTimerEvent&) {
  if (playingIcon_ == nullptr) {
    playWatchTimer_.Stop();
    return;
  }
  // The game counts as running while its token is registered with the local service. With no
  // service it counts as ended, so the window does not stay hidden waiting for it.
  if (!localService_ || !localService_->IsTokenRegistered(runningGameToken_)) {
    ReturnFromPlaying();
    return;
  }
  // A second launcher asked for this window while it hides behind the icon
  // (the window-system hand-over, where the session bus was out of reach).
  if (!IsShown() && platform::TakeShowRequest(std::string(GetTitle().utf8_str()))) BringForward();
}

// A minimised window is restored first, a hidden one is then shown, and raising comes last because
// it needs a window on the screen. The playing icon and its timer are left as they are, so a game
// goes on being watched.
void MainFrame::BringForward() {
  if (IsIconized()) Iconize(false);
  if (!IsShown()) Show();
  Raise();
}

}  // namespace cv
