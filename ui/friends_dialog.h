#pragma once

#include <wx/string.h>
#include <wx/timer.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/json_util.h"
#include "ui/command_ids.h"
#include "ui/list_dialog.h"

class wxButton;
class wxListEvent;
class wxMenu;

namespace cv {

class ServerClient;

// The signed-in user's friends and friend requests with what each friend is
// doing, and every friend action. Opened modally by the main window; ends
// with wxID_OK and an invite choice when an Invite item was picked, else with
// the cancel result and none.
//
// GUI thread only; every account-server request blocks the dialog until its
// reply. While the dialog is the active window its timer refreshes the list
// every 10 seconds; the timer dies with the dialog.
class FriendsDialog : public ListDialog {
 public:
  // Builds the dialog, loads the list and starts the refresh timer.
  // `client` must outlive the dialog.
  FriendsDialog(wxWindow* parent, ServerClient& client, const Json& catalog);

  // Fetches the friends list (an empty one when the request fails, silently)
  // and rebuilds every row with row 0 selected.
  void Reload();
  // Enables and relabels Accept and Remove for the selected row.
  void UpdateButtons();
  // Refresh-timer tick: does nothing unless this dialog is the active window.
  // When names and statuses are unchanged only the "Doing" cells that differ
  // are rewritten, so the selection stays; otherwise the list is reloaded and
  // the previously selected user selected again.
  void RefreshPresence();
  // The "Doing" column of a friend entry: "-" for a request, the game (with
  // presence and " (can be spectated)") when the presence is at most 300
  // seconds old, else "Offline".
  static wxString DoingText(const Json& entry);

  // Pops up the friend menu for the selected row at the mouse position and
  // runs the chosen command.
  void ShowFriendMenu();
  // The friend menu for the selected row; null when no row is selected.
  std::unique_ptr<wxMenu> BuildFriendMenu() const;
  // Runs one friend-menu command id for the selected row; other ids (a
  // dismissed menu) do nothing.
  void RunFriendMenuCommand(int id);

  // `action` is "accept", "decline" or "remove"; reports on the status line.
  void ApplyFriendAction(const std::string& action);
  // "&Add friend...": asks for a name and sends a friend request.
  void AddFriend();
  // "&Remove" / "&Decline" / "&Cancel request" button.
  void RemoveSelected();
  void SendMessageTo(const wxString& name);
  // Lets the user pick a catalogue game and shows that friend's achievements
  // of it in a message box.
  void ShowFriendAchievements(const wxString& name);

  // (game slug, friend name), both UTF-8; set only by an Invite item.
  const std::optional<std::pair<std::string, std::string>>& InviteChoice() const { return inviteChoice_; }

  // Read-only views for tests.
  const Json& Friends() const { return friends_; }
  wxTimer& RefreshTimer() { return refreshTimer_; }
  wxButton* AddFriendButton() const { return addButton_; }
  wxButton* AcceptButton() const { return acceptButton_; }
  wxButton* RemoveButton() const { return removeButton_; }

 private:
  // The selected row when its index is below the friends list's size.
  std::optional<size_t> SelectedIndex() const;
  void SelectRow(long row);

  ServerClient& client_;
  Json catalog_;
  Json friends_ = Json::array();
  std::optional<std::pair<std::string, std::string>> inviteChoice_;
  wxTimer refreshTimer_;
  wxButton* addButton_ = nullptr;
  wxButton* acceptButton_ = nullptr;
  wxButton* removeButton_ = nullptr;
};

}  // namespace cv
