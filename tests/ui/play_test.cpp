// The play flow: build check, update before play, starting the program,
// hiding behind the notification-area icon and coming back when the game
// ends. The games are small shell scripts named as discovery expects.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/launcher_app.h"
#include "client/server_client.h"
#include "gui_test_support.h"
#include "ipc/local_ipc_server.h"
#include "platform/window_activation.h"
#include "storage/user_files.h"
#include "ui/friends_dialog.h"
#include "ui/main_frame.h"
#include "ui/play_flow.h"
#include "ui/playing_tray_icon.h"

extern char** environ;

#include "play_fixture.h"

namespace cvtest {
namespace {

TEST_F(PlayTest, TrayHostIsAvailableInTheTestSession) { EXPECT_TRUE(wxTaskBarIcon::IsAvailable()); }

TEST_F(PlayTest, UpToDateGameStartsWithoutDownloadHidesAndComesBackWhenItEnds) {
  InstallFakeGame("tiny", {{kProgram, WaitingGame()}}, "1.0");
  cv::MainFrame* frame = Open(kNoArchiveBuild);
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(Utf8(frame->ActionButton()->GetLabel()), "&Play");

  frame->PlaySelected();
  EXPECT_EQ(Status(frame), "tiny is running.");
  EXPECT_TRUE(frame->IsPlaying());
  EXPECT_FALSE(frame->IsShown());
  const std::string token = frame->RunningGameToken();
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(service_->IsTokenRegistered(token));
  EXPECT_FALSE(std::filesystem::exists(cv::GamesFolder() / "tiny.zip"));

  EndGame();
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }));
  EXPECT_FALSE(service_->IsTokenRegistered(token));
  EXPECT_TRUE(frame->RunningGameToken().empty());
  EXPECT_EQ(Status(frame), "Ready.");
}

TEST_F(PlayTest, GameEndingWithinASecondStillBringsTheWindowBack) {
  InstallFakeGame("tiny", {{kProgram, ScriptGame("exit 0")}}, "1.0");
  cv::MainFrame* frame = Open(kNoArchiveBuild);
  ASSERT_NE(frame, nullptr);
  frame->PlaySelected();
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }));
}

TEST_F(PlayTest, IconDoubleClickBringsTheWindowBackWhileTheGameRuns) {
  cv::MainFrame* frame = OpenPlaying();
  ASSERT_NE(frame, nullptr);
  const std::string token = frame->RunningGameToken();
  cv::PlayingTrayIcon* icon = frame->PlayingIcon();
  wxTaskBarIconEvent click(wxEVT_TASKBAR_LEFT_DCLICK, icon);
  icon->ProcessEvent(click);
  ExpectBackWhileTheGameRuns(frame, token);
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && Status(frame) == "Ready."; }));
}

TEST_F(PlayTest, ServerUnreachableRefusesToStartTheGame) {
  InstallFakeGame("tiny", {{kProgram, WaitingGame()}}, "1.0");
  cv::MainFrame* frame = Open(kNoArchiveBuild);
  ASSERT_NE(frame, nullptr);
  server_.Kill();
  wxTEST_DIALOG(
      frame->PlaySelected(),
      ExpectMessage("Play",
                    "Could not check whether Tiny is up to date, so it was not started.\n\nCheck your "
                    "connection and try again.",
                    wxID_OK, wxICON_WARNING));
  EXPECT_EQ(Status(frame), "Could not check Tiny for updates.");
  EXPECT_FALSE(frame->IsPlaying());
  EXPECT_TRUE(frame->IsShown());
}

TEST_F(PlayTest, NotInstalledGameIsNotStarted) {
  cv::MainFrame* frame = Open(kNoArchiveBuild);
  ASSERT_NE(frame, nullptr);
  wxTEST_DIALOG(frame->LaunchGame(frame->Catalog()[0], cv::Json::object()),
                ExpectMessage("Play", "Tiny is not installed. Install it from the games list first.", wxID_OK,
                              wxICON_WARNING));
  EXPECT_EQ(Status(frame), "Tiny is not installed yet.");
}

TEST_F(PlayTest, UpdateIsInstalledBeforeTheGameStarts) {
  InstallFakeGame("tiny", {{kProgram, ScriptGame("exit 3")}}, "0.9");
  MakeArchive("tiny-1.0.zip", {{kProgram, WaitingGame()}});
  cv::MainFrame* frame = Open(R"({"version": "1.0", "file": "games/tiny-1.0.zip"})");
  ASSERT_NE(frame, nullptr);
  ASSERT_EQ(Utf8(frame->ActionButton()->GetLabel()), "&Update");

  // Straight to LaunchGame, as the play command of an installed game does.
  frame->LaunchGame(frame->Catalog()[0], cv::Json::object());
  EXPECT_EQ(ReadFileText(cv::GamesFolder() / "tiny/.installed_version"), "1.0\n");
  EXPECT_EQ(Status(frame), "tiny is running.");
  EXPECT_TRUE(frame->IsPlaying());
  EndGame();
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }));
  EXPECT_EQ(Utf8(frame->GamesList()->GetString(0)), "Tiny (installed)");
}

TEST_F(PlayTest, UpdateWithoutProgramIsReportedAndNothingStarts) {
  InstallFakeGame("tiny", {{kProgram, WaitingGame()}}, "0.9");
  MakeArchive("tiny-1.0.zip", {{"readme.txt", "no program here"}});
  cv::MainFrame* frame = Open(R"({"version": "1.0", "file": "games/tiny-1.0.zip"})");
  ASSERT_NE(frame, nullptr);
  wxTEST_DIALOG(
      frame->LaunchGame(frame->Catalog()[0], cv::Json::object()),
      ExpectMessage("Play", "The update to Tiny did not leave a program to start. Try installing it again.",
                    wxID_OK, wxICON_ERROR));
  EXPECT_EQ(Status(frame), "Tiny did not install properly.");
  EXPECT_FALSE(frame->IsPlaying());
}

TEST_F(PlayTest, IntentReachesTheServiceAndAFailedStartLeavesNothing) {
  // A program file that cannot be executed: the start fails.
  InstallFakeGame("tiny", {{kProgram, ScriptGame("exit 0")}}, "1.0");
  std::filesystem::permissions(cv::GamesFolder() / "tiny" / kProgram, std::filesystem::perms::owner_read);
  cv::MainFrame* frame = Open(kNoArchiveBuild);
  ASSERT_NE(frame, nullptr);
  wxTEST_DIALOG(frame->LaunchGame(frame->Catalog()[0], cv::Json{{"invite", "bob"}}),
                ExpectMessage("Play", "Failed to start the game.", wxID_OK, wxICON_ERROR));
  EXPECT_EQ(Status(frame), "Could not start the game.");
  EXPECT_FALSE(service_->TakeIntent("tiny").has_value());
  EXPECT_TRUE(service_->ClaimToken("tiny").empty());
}

TEST_F(PlayTest, SecondRestartForTheSameGameWhileOneRunsDoesNothing) {
  cv::MainFrame* frame = Open(kNoArchiveBuild);
  ASSERT_NE(frame, nullptr);
  // The game is not installed, so the restart's LaunchGame stops at its
  // message box; a second request arriving meanwhile must show nothing.
  int nestedCalls = 0;
  wxTEST_DIALOG(frame->RestartForUpdate("tiny"),
                ExpectMessage("Play", "Tiny is not installed. Install it from the games list first.", wxID_OK,
                              wxICON_WARNING, [&] {
                                frame->RestartForUpdate("tiny");
                                ++nestedCalls;
                              }));
  EXPECT_EQ(nestedCalls, 1);
  // Once the first has finished, a new request is handled again.
  wxTEST_DIALOG(frame->RestartForUpdate("tiny"),
                ExpectMessage("Play", "Tiny is not installed. Install it from the games list first."));
  // Unknown games are ignored.
  frame->RestartForUpdate("unknown");
}

TEST_F(PlayTest, GameEndedNoticeAfterTheWindowIsGoneDoesNothing) {
  cv::MainFrame* frame = Open(kNoArchiveBuild);
  ASSERT_NE(frame, nullptr);
  const std::string token = service_->IssueToken("tiny");
  std::function<void()> ended = cv::MakeGameEndedCallback(service_, token);
  frame->Destroy();
  ASSERT_TRUE(PumpUntil([] { return cv::LiveMainFrame() == nullptr; }));
  std::thread watcher(ended);
  watcher.join();
  for (int i = 0; i < 20; ++i) PumpEvents();
  EXPECT_FALSE(service_->IsTokenRegistered(token));
  EXPECT_EQ(cv::LiveMainFrame(), nullptr);
}

TEST_F(PlayTest, RequestGameCheckRefusesAnOutdatedGameAndRestartsIt) {
  ExpectRefusedAndRestarted(R"({"version": "1.0", "file": "games/tiny-1.0.zip"})");
}

TEST_F(PlayTest, BuildWithoutVersionIsInstalledOnceWhenTheCatalogueMovesOn) {
  // The server sends an empty version: the install records the catalogue's.
  ExpectRefusedAndRestarted(R"({"version": "", "file": "games/tiny-1.0.zip"})");
}

TEST_F(PlayTest, BuildWithoutVersionInstalledAtTheCatalogueVersionStartsWithoutReinstalling) {
  // An install of a build that names no version (the server sends an empty
  // one) records the catalogue's latest_version; the next start must compare
  // with that same fallback.
  InstallFakeGame("tiny", {{kProgram, WaitingGame()}}, "1.0");
  cv::MainFrame* frame = Open(R"({"version": "", "url": "{http_base}/games/absent.zip", "checksum": ""})");
  ASSERT_NE(frame, nullptr);
  frame->PlaySelected();
  EXPECT_EQ(Status(frame), "tiny is running.");
  EXPECT_TRUE(frame->IsPlaying());

  // A copy started outside the launcher is let in, not refused for an update.
  EXPECT_EQ(RunCheckOnHandlerThread(cv::MakeRequestGameCheck(client_), "tiny"), "");
  EndGame();
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }));
}

// The icon's menu, as the notification area asks for it on a right-click.
struct TrayMenu : cv::PlayingTrayIcon {
  static std::unique_ptr<wxMenu> Of(cv::PlayingTrayIcon* icon) {
    wxMenu* (cv::PlayingTrayIcon::*create)() = &TrayMenu::CreatePopupMenu;
    return std::unique_ptr<wxMenu>((icon->*create)());
  }
};

TEST_F(PlayTest, ShowLauncherMenuItemBringsTheWindowBackWhileTheGameRuns) {
  cv::MainFrame* frame = OpenPlaying();
  ASSERT_NE(frame, nullptr);
  const std::string token = frame->RunningGameToken();
  cv::PlayingTrayIcon* icon = frame->PlayingIcon();

  std::unique_ptr<wxMenu> menu = TrayMenu::Of(icon);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->GetMenuItemCount(), 1u);
  const wxMenuItem* item = menu->FindItemByPosition(0);
  EXPECT_EQ(item->GetId(), 6300);
  EXPECT_EQ(Utf8(item->GetItemLabel()), "&Show launcher");
  EXPECT_EQ(Utf8(item->GetHelp()), "");
  EXPECT_EQ(item->GetKind(), wxITEM_NORMAL);

  wxCommandEvent chosen(wxEVT_MENU, item->GetId());
  icon->ProcessEvent(chosen);
  ExpectBackWhileTheGameRuns(frame, token);
}

TEST_F(PlayTest, PlayWatchTickBringsTheWindowBackOnceTheTokenIsGone) {
  cv::MainFrame* frame = OpenPlaying();
  ASSERT_NE(frame, nullptr);
  // The game still runs, so its end-of-game callable stays silent: only the
  // watch timer can notice that the token went.
  service_->RemoveToken(frame->RunningGameToken());
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }));
  EXPECT_TRUE(frame->RunningGameToken().empty());
  EXPECT_EQ(frame->PlayingIcon(), nullptr);
  EndGame();
}

// The window system's hand-over finds windows by title on the whole display,
// where other tests' main windows may be open: this window gets a title of
// its own.
std::string OwnTitle(cv::MainFrame* frame) {
  const std::string title = std::string(cv::kMainWindowTitle) + " " + std::to_string(getpid());
  frame->SetTitle(wxString::FromUTF8(title));
  return title;
}

// Whether the window titled `title` is withdrawn, as after its program hid
// it: not viewable and no longer in the window manager's list. Only then does
// the window-system hand-over leave a request instead of activating it.
bool Withdrawn(const std::string& title) {
  const std::string command = "for w in $(xdotool search --name '^" + title +
                              "$' 2>/dev/null); do "
                              "xwininfo -id $w 2>/dev/null | grep -q IsViewable && exit 1; "
                              "xprop -root _NET_CLIENT_LIST | grep -qiw \"$(printf '0x%x' $w)\" && exit 1; "
                              "done; exit 0";
  return std::system(command.c_str()) == 0;
}

TEST_F(PlayTest, PlayWatchTickTakesAWindowSystemShowRequestAndKeepsTheIcon) {
  cv::MainFrame* frame = OpenPlaying();
  ASSERT_NE(frame, nullptr);
  const std::string title = OwnTitle(frame);
  // What a later start does when the session bus is out of reach, once the
  // window manager has let go of the hidden window.
  ASSERT_TRUE(PumpUntil([&] { return Withdrawn(title); }));
  ASSERT_TRUE(cv::platform::ActivateWindowByTitle(title));
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown(); }));
  EXPECT_TRUE(frame->IsPlaying()) << "the game still runs behind the icon";
  EndGame();
  EXPECT_TRUE(PumpUntil([&] { return !frame->IsPlaying(); }));
}

TEST_F(PlayTest, ShowRequestLeftInTheLastTickOfAGameDoesNotShowTheNextGamesWindow) {
  cv::MainFrame* frame = OpenPlaying();
  ASSERT_NE(frame, nullptr);
  const std::string title = OwnTitle(frame);
  // A later start leaves its request on the hidden window, and the game ends
  // before the next watch tick could take it.
  const std::string token = frame->RunningGameToken();
  ASSERT_TRUE(PumpUntil([&] { return Withdrawn(title); }));
  ASSERT_TRUE(cv::platform::ActivateWindowByTitle(title));
  frame->ReturnFromPlaying();  // as the end-of-game callable does
  ASSERT_TRUE(frame->IsShown());
  EndGame();
  EXPECT_TRUE(PumpUntil([&] { return !service_->IsTokenRegistered(token); }));
  PumpFor(std::chrono::milliseconds(300));  // the first game's posted return

  // The next game hides the window; its ticks find no request.
  std::filesystem::remove(StopFile());
  frame->PlaySelected();
  ASSERT_TRUE(frame->IsPlaying());
  PumpFor(std::chrono::milliseconds(3500));  // two watch ticks
  EXPECT_TRUE(frame->IsPlaying());
  EXPECT_FALSE(frame->IsShown());
  EXPECT_FALSE(cv::platform::TakeShowRequest(title));
  EndGame();
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }));
}

// Picks the friend menu's first Invite item (the catalogue's first game) for
// the selected friend.
class InviteFirstGame : public wxExpectModalBase<cv::FriendsDialog, InviteFirstGame> {
 protected:
  int OnInvoked(cv::FriendsDialog* dialog) const override {
    dialog->RunFriendMenuCommand(cv::kFriendMenuInviteFirst);
    return dialog->GetReturnCode();
  }
};

// How a game is started to play with a friend: `start` runs on a window with
// "tiny" installed and bob as alice's friend, and must start the game with
// the launch intent `intent`, which the game collects from the local service.
void ExpectStartedWithIntent(PlayTest& test, cv::MainFrame* frame, const std::function<void()>& start,
                             const cv::Json& intent) {
  ASSERT_NE(frame, nullptr);
  start();
  ASSERT_TRUE(frame->IsPlaying());
  EXPECT_EQ(frame->LocalService()->TakeIntent("tiny"), intent);
  test.EndGame();
  EXPECT_TRUE(PumpUntil([&] { return frame->IsShown() && !frame->IsPlaying(); }));
}

TEST_F(PlayTest, InvitingAFriendStartsTheGameWithTheInviteIntent) {
  cv::MainFrame* frame = OpenWithFriend();
  ExpectStartedWithIntent(
      *this, frame, [&] { wxTEST_DIALOG(frame->ShowFriends(), InviteFirstGame()); },
      cv::Json({{"invite", "bob"}}));
}

TEST_F(PlayTest, AcceptedInvitationStartsTheGameWithTheJoinIntent) {
  cv::MainFrame* frame = OpenWithFriend();
  ASSERT_TRUE(
      server_.Admin({"send-message", "bob", "alice", "join me", "--game", "tiny", "--invite", "room-7"})
          .has_value());
  ExpectStartedWithIntent(
      *this, frame,
      [&] {
        wxTEST_DIALOG(frame->PollNotifications(),
                      ExpectMessage("Invitation from bob", "join me\n\nStart Tiny and join them?", wxID_YES));
      },
      cv::Json({{"join", "room-7"}}));
}

}  // namespace
}  // namespace cvtest
