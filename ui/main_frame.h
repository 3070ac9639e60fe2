#pragma once

#include <wx/frame.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "net/json_util.h"
#include "ui/command_ids.h"

class wxButton;
class wxListBox;
class wxPanel;
class wxStaticText;
class wxTimerEvent;
class wxWindow;

namespace cv {

namespace platform {
class PublishedWindow;
}  // namespace platform

class LocalIpcServer;
class NotificationPoll;
class PlayingTrayIcon;
class QuietUpdateCheck;
class ServerClient;
struct ServerReply;

// The main window's title; a later start finds the window by it where the
// window system allows that.
inline constexpr char kMainWindowTitle[] = "Corvessa Vevururovaz Launcher";

// The name the main window is published under on the desktop session's bus
// while it exists, so that a later start can ask for it (the hand-over of the
// single-instance check). It has the scope of the single-instance lock, whose
// file lies in the user's home folder: the process holding the lock is the
// one that holds this name.
std::string MainWindowBusName();

// The launcher's one top-level window after sign-in: who is signed in, the
// catalogue with each game's install state, the action button, the social
// buttons, the status line and the menu bar ("&Users" only for administrators).
//
// Every method runs on the GUI thread. Account-server requests made here are
// synchronous and block the window until the reply or the failure. Other
// threads never call into this class: they post to the GUI thread with
// wxTheApp->CallAfter and find the window through LiveMainFrame().
class MainFrame : public wxFrame {
 public:
  // Builds the window, fetches the catalogue, runs the first notification
  // poll, starts the notification timer, runs the quiet launcher-update check
  // and finally publishes itself as the live main window and under
  // MainWindowBusName() for later starts. `localService` may
  // be empty (the window then hands it nothing and treats every launch token
  // as gone).
  MainFrame(std::shared_ptr<ServerClient> client, std::shared_ptr<LocalIpcServer> localService,
            const wxString& userName);
  ~MainFrame() override;

  MainFrame(const MainFrame&) = delete;
  MainFrame& operator=(const MainFrame&) = delete;

  // Builds and installs the menus and binds every command id, the
  // administrator commands included; the "&Users" menu is appended only when
  // the account server accepts a look-up of the signed-in user's own name.
  void BuildMenuBar();
  // Fetches the catalogue (an empty one when the request fails, silently),
  // rebuilds the games list with the first row selected, and tells the local
  // service the catalogue's slugs when the catalogue is not empty.
  void RefreshGames();
  // A copy of the selected catalogue element; nothing (after the "Nothing
  // selected" message box) when no valid row is selected.
  std::optional<Json> GetSelectedGame();
  void UpdatePlayButton();
  // Sets the status line and lays the panel out again so the text fits.
  void SetStatus(const wxString& text);
  // The first catalogue element whose "slug" equals `slug`.
  std::optional<Json> FindGameBySlug(const std::string& slug) const;

  // Commands of the buttons, the list and the menus.
  void PlaySelected();
  void InstallSelected();
  void ShowAchievements();
  void ShowFriends();
  void ShowAccounts();
  void SignOut();

  // Ends the running copy of the game, shows the window and starts the game
  // again through LaunchGame (which installs the update first). A second call
  // for the same slug while one is under way (for example in the nested event
  // loop of the install progress dialog) does nothing.
  void RestartForUpdate(const std::string& slug);

  // Checks the build on the server, installs an update when the installed
  // version differs, registers the intent and a launch token, starts the
  // program and hides the window behind the playing icon. Shows its own
  // messages on every failure.
  void LaunchGame(const Json& entry, const Json& intent);
  // Stores the token and swaps the window for the playing icon; keeps the
  // window visible when no notification area can show the icon. Does nothing
  // while a playing icon already exists.
  void HideWhilePlaying(const std::string& token);
  // Stops watching, removes the playing icon, shows and raises the window and
  // refreshes the games list; a show request left on the window meanwhile is
  // taken with it. Safe to run any number of times per game, also from inside
  // the icon's own event handler.
  void ReturnFromPlaying();
  // What a later start of the launcher asks for: restores the window when it
  // is minimised, shows it when it is hidden and raises it. A game running
  // behind the playing icon goes on, and the icon stays.
  void BringForward();

  // Downloads, verifies and unpacks the build under a modal progress dialog
  // and writes the installed mark. True when the game folder now holds the
  // build; every failure has already been reported to the user.
  bool InstallGame(const Json& entry, const Json& buildInfo);

  // Compares the launcher's version with the published one and offers the
  // installer; `interactive` also reports "up to date" and failures. The
  // quiet check fetches in the background and returns at once.
  void CheckForLauncherUpdate(bool interactive);
  // Whether the last quiet check has run to its end (for tests).
  bool QuietUpdateCheckDone() const;
  // Whether the launcher's program lives in the current user's own data
  // folder (chooses the installer's per-user or all-users switch).
  static bool IsPerUserInstall();

  // Shows one desktop notification (timeout in seconds); the notification
  // deletes itself when dismissed.
  void Notify(const wxString& title, const wxString& text, int timeout);
  // Every character below U+0020 other than line feed and tab becomes a space.
  static wxString SanitizeNotificationText(const wxString& text);
  // Tick handler of the notification timer, also run once at construction.
  // The steps ask NotificationPoll what is news and show it: friend
  // requests, then messages (which asks about the waiting invitations), then
  // the tick's achievements.
  void PollNotifications();
  void PollFriendRequests();
  void PollMessages();
  // Asks about each waiting invitation in a modal question; a call made
  // while a question is open returns at once, leaving its invitations to the
  // open one.
  void HandleInvitations();

  // Administrator commands of the "&Users" menu; each asks for an account
  // name first and stops when it is blank.
  void LookUpUserDetails();
  void ApproveEmail();
  void ResendVerification();
  void ChangeEmail();
  void SetBanned(bool banned);
  // Reports a reply on the status line: `successText` when "ok" is true, else
  // the reply's "error", else a default; "The server did not answer." when
  // there was no reply.
  void ShowRequestResult(const ServerReply& reply, const wxString& successText);
  // Text-entry prompt "Account name:"; the trimmed name, empty when cancelled.
  static wxString PromptAccountName(wxWindow* parent, const wxString& caption);

  // Read-only views for the windows this one opens and for tests.
  const Json& Catalog() const { return catalog_; }
  const wxString& UserName() const { return userName_; }
  bool IsPlaying() const { return playingIcon_ != nullptr; }
  const std::string& RunningGameToken() const { return runningGameToken_; }
  PlayingTrayIcon* PlayingIcon() const { return playingIcon_; }
  wxListBox* GamesList() const { return gamesList_; }
  wxButton* ActionButton() const { return actionButton_; }
  wxStaticText* StatusLine() const { return status_; }
  const std::shared_ptr<ServerClient>& Client() const { return client_; }
  const std::shared_ptr<LocalIpcServer>& LocalService() const { return localService_; }
  // Tests stop the poll's timer so that only their own calls poll.
  wxTimer& NotificationTimer() { return notificationTimer_; }
  bool SeenListPresent() const;

 private:
  // Index of the valid selection: one row selected and below the catalogue's
  // element count.
  std::optional<size_t> SelectedIndex() const;
  // Tick of the play-watch timer: returns from playing once the running
  // game's launch token is no longer registered with the local service.
  void OnPlayWatchTimer(wxTimerEvent& event);

  std::shared_ptr<ServerClient> client_;
  std::shared_ptr<LocalIpcServer> localService_;  // may be empty
  wxString userName_;
  wxListBox* gamesList_ = nullptr;
  wxButton* actionButton_ = nullptr;
  wxStaticText* status_ = nullptr;
  PlayingTrayIcon* playingIcon_ = nullptr;  // owned; present only while a game runs
  Json catalog_ = Json::array();
  bool invitationPromptOpen_ = false;
  wxTimer notificationTimer_;  // id 6111, every 10 000 ms
  wxTimer playWatchTimer_;     // id 6112, every 1 500 ms while a game runs
  std::string runningGameToken_;
  // What of the account server's news is new; made where the seen list is
  // read, before the first poll.
  std::unique_ptr<NotificationPoll> notificationPoll_;
  std::set<std::string> restartSet_;
  std::shared_ptr<QuietUpdateCheck> quietUpdateCheck_;  // the running or finished quiet update check
  wxPanel* panel_ = nullptr;
  std::unique_ptr<platform::PublishedWindow> published_;  // null when the bus is out of reach
};

// The live main window: set as the last step of MainFrame's constructor,
// cleared by its destructor. GUI thread only; work posted from other threads
// looks the window up here and does nothing when it is null.
MainFrame* LiveMainFrame();

}  // namespace cv
