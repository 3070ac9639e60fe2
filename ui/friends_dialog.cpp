/*
 * Shows the account's friends and requests in a report list and carries out actions on the
 * selected one. Row i of the list stands for friends_[i]: the selection is turned into an index,
 * the entry is read, and its name goes to the server. Accept, decline and remove then fetch the
 * list anew instead of editing it locally, while a refused request leaves the rows alone and puts
 * a reason on the status line. An invitation is not sent from here: the choice is stored and the
 * dialog ends, so that its opener can act on it.
 */
#include "ui/friends_dialog.h"

#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/server_client.h"
#include "ui/achievements_dialog.h"
#include "ui/text_prompt.h"
#include "ui/utf8_text.h"

namespace cv {

namespace {

constexpr long kDoingColumn = 2;

bool IsPending(const Json& entry) { return JsonMember<std::string>(entry, "status", "") == "pending"; }
bool IsIncoming(const Json& entry) { return JsonMember<bool>(entry, "incoming", false); }
std::string UserName(const Json& entry) { return JsonMember<std::string>(entry, "username", ""); }
wxString DisplayName(const Json& entry) { return Utf8(JsonMember<std::string>(entry, "username", "?")); }

wxString StatusText(const Json& entry) {
  if (!IsPending(entry)) return "Friend";
  return IsIncoming(entry) ? "Wants to be your friend" : "Request sent";
}

// The status line after an action that was not done: the server's reason
// (else `refused`), or that it did not answer.
wxString NotDoneText(const ServerReply& reply, const char* refused) {
  return Utf8(ReplyStatusText(reply, refused, "could not reach the server"));
}

}  // namespace

FriendsDialog::FriendsDialog(wxWindow* parent, ServerClient& client, const Json& catalog)
    : ListDialog(parent, "Friends", "&Friends:", {"Friend", "Status", "Doing"}),
      client_(client),
      catalog_(catalog.is_array() ? catalog : Json::array()) {
  addButton_ = AddButton("&Add friend...");
  acceptButton_ = AddButton("A&ccept");
  removeButton_ = AddButton("&Remove");
  FinishLayout();

  addButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { AddFriend(); });
  acceptButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ApplyFriendAction("accept"); });
  removeButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { RemoveSelected(); });
  reportList_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { UpdateButtons(); });
  reportList_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { UpdateButtons(); });
  reportList_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { ShowFriendMenu(); });

  // Comes after the buttons and FinishLayout: filling the list enables and relabels buttons, and
  // SetStatus drops its text while there is no status line.
  Reload();

  // wxID_ANY makes the timer pick an id of its own, so GetId is read after SetOwner. Binding to
  // that id keeps other timers' events out of this handler.
  refreshTimer_.SetOwner(this, wxID_ANY);
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { RefreshPresence(); }, refreshTimer_.GetId());
  refreshTimer_.Start(10000, wxTIMER_CONTINUOUS);
}

std::optional<size_t> FriendsDialog::SelectedIndex() const {
  // Starting from -1 the search covers all rows, and it gives -1 when none is selected. The size
  // test covers moments when rows and friends_ differ, as while Reload has cleared the one and not
  // yet replaced the other.
  const long row = reportList_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  if (row < 0 || static_cast<size_t>(row) >= friends_.size()) return std::nullopt;
  return static_cast<size_t>(row);
}

void FriendsDialog::SelectRow(long row) {
  reportList_->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                            wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

void FriendsDialog::Reload() {
  reportList_->DeleteAllItems();
  std::optional<Json> list = client_.GetFriends();
  // A failed request and a reply that is not an array both end as an empty array. friends_ is
  // replaced before the rows are inserted, so that a selection event raised from here on finds the
  // entry for its row.
  friends_ = (list && list->is_array()) ? std::move(*list) : Json::array();
  for (size_t i = 0; i < friends_.size(); ++i) {
    const Json& entry = friends_[i];
    const long row = reportList_->InsertItem(static_cast<long>(i), DisplayName(entry));
    reportList_->SetItem(row, 1, StatusText(entry));
    reportList_->SetItem(row, kDoingColumn, DoingText(entry));
  }
  if (!friends_.empty()) SelectRow(0);
  UpdateButtons();
  if (friends_.empty()) {
    SetStatus("No friends yet. Use Add friend to send a request.");
  } else {
    SetStatus(wxString::Format("%d.", static_cast<int>(friends_.size())));
  }
}

// A request ends before the age is looked at. For a friend with game "Chess", presence "Level 2",
// age 300 and a non-empty joinable the result is "Chess: Level 2 (can be spectated)"; at age 301
// it is "Offline".
wxString FriendsDialog::DoingText(const Json& entry) {
  if (IsPending(entry)) return "-";
  const std::string game = JsonMember<std::string>(entry, "game", "");
  const std::string presence = JsonMember<std::string>(entry, "presence", "");
  const long long age = JsonMember<long long>(entry, "seconds_since_update", -1);
  // Unsigned on purpose: an unknown age (-1) or any negative one is stale.
  if (!game.empty() && static_cast<std::uint64_t>(age) <= 300) {
    wxString text = Utf8(game);
    if (!presence.empty()) text += ": " + Utf8(presence);
    if (!JsonMember<std::string>(entry, "joinable", "").empty()) text += " (can be spectated)";
    return text;
  }
  return "Offline";
}

void FriendsDialog::RefreshPresence() {
  if (!IsActive()) return;
  std::optional<Json> list = client_.GetFriends();
  // A failed fetch keeps the rows on show, where Reload would empty them. A reply that did arrive
  // but is not an array counts as an empty list.
  if (!list) return;
  Json fresh = list->is_array() ? std::move(*list) : Json::array();

  // Names and statuses are compared position by position, so a changed order counts as a change
  // too. With unequal sizes the loop does not run at all, which keeps both indexes in range.
  bool sameShape = fresh.size() == friends_.size();
  for (size_t i = 0; sameShape && i < fresh.size(); ++i) {
    sameShape =
        UserName(fresh[i]) == UserName(friends_[i]) &&
        JsonMember<std::string>(fresh[i], "status", "") == JsonMember<std::string>(friends_[i], "status", "");
  }
  if (sameShape) {
    // Rows are still valid: only the "Doing" cells that changed are written,
    // so selection and scroll position stay where the user left them.
    friends_ = std::move(fresh);
    for (size_t i = 0; i < friends_.size(); ++i) {
      const wxString doing = DoingText(friends_[i]);
      if (reportList_->GetItemText(static_cast<long>(i), kDoingColumn) != doing) {
        reportList_->SetItem(static_cast<long>(i), kDoingColumn, doing);
      }
    }
    return;
  }

  // The name is copied out because Reload replaces friends_ and moves the selection to row 0. If
  // the name is gone from the new list, row 0 stays selected.
  std::optional<std::string> remembered;
  if (const std::optional<size_t> index = SelectedIndex()) remembered = UserName(friends_[*index]);
  Reload();
  if (!remembered) return;
  for (size_t i = 0; i < friends_.size(); ++i) {
    if (UserName(friends_[i]) == *remembered) {
      SelectRow(static_cast<long>(i));
      reportList_->EnsureVisible(static_cast<long>(i));
      break;
    }
  }
}

// No selection disables Accept and Remove, and a friend enables Remove alone. An incoming request
// enables both, with Remove reading "&Decline"; an outgoing one enables just Remove, as "&Cancel
// request".
void FriendsDialog::UpdateButtons() {
  const std::optional<size_t> index = SelectedIndex();
  wxString removeLabel = "&Remove";
  bool canAccept = false;
  if (index) {
    const Json& entry = friends_[*index];
    if (IsPending(entry)) {
      canAccept = IsIncoming(entry);
      removeLabel = canAccept ? "&Decline" : "&Cancel request";
    }
  }
  acceptButton_->Enable(canAccept);
  removeButton_->Enable(index.has_value());
  removeButton_->SetLabel(removeLabel);
  Layout();
}

void FriendsDialog::RemoveSelected() {
  const std::optional<size_t> index = SelectedIndex();
  if (!index) return;
  const Json& entry = friends_[*index];
  // Withdrawing one's own request and ending a friendship both go out as "remove"; "decline" is
  // kept for an incoming request, matching the label UpdateButtons shows.
  ApplyFriendAction(IsPending(entry) && IsIncoming(entry) ? "decline" : "remove");
}

void FriendsDialog::ApplyFriendAction(const std::string& action) {
  const std::optional<size_t> index = SelectedIndex();
  if (!index) return;
  const ServerReply reply = client_.AnswerFriendReply(UserName(friends_[*index]), action);
  if (reply.ok()) {
    Reload();
  } else {
    SetStatus(NotDoneText(reply, "that did not work"));
  }
}

void FriendsDialog::AddFriend() {
  const std::optional<wxString> name =
      AskText(this, "Account name to send a friend request to:", "Add friend", BlankEntry::Cancelled);
  if (!name) return;
  const ServerReply reply = client_.AddFriendReply(ToUtf8(*name));
  if (reply.ok()) {
    // Reload writes its own status text, so the confirmation has to follow it.
    Reload();
    SetStatus("Request sent to " + *name + ".");
  } else {
    SetStatus(NotDoneText(reply, "could not send that request"));
  }
}

std::unique_ptr<wxMenu> FriendsDialog::BuildFriendMenu() const {
  const std::optional<size_t> index = SelectedIndex();
  if (!index) return nullptr;
  const Json& entry = friends_[*index];
  const wxString name = DisplayName(entry);
  auto menu = std::make_unique<wxMenu>();
  if (IsPending(entry) && IsIncoming(entry)) {
    menu->Append(kFriendMenuAccept, "&Accept " + name + "'s request");
    menu->Append(kFriendMenuDecline, "&Decline it");
  } else if (IsPending(entry)) {
    menu->Append(kFriendMenuRemove, "&Cancel the request to " + name);
  } else {
    menu->Append(kFriendMenuSendMessage, "Send a &message to " + name + "...");
    menu->Append(kFriendMenuAchievements, "View " + name + "'s &achievements...");
    // The item id carries the index into catalog_, so no entry may be skipped here, even one
    // without a name or slug. The second game, i = 1, gets 6305 + 1 = 6306.
    for (size_t i = 0; i < catalog_.size(); ++i) {
      const wxString game =
          Utf8(JsonNonEmptyMember(catalog_[i], "name", JsonNonEmptyMember(catalog_[i], "slug", "?")));
      menu->Append(kFriendMenuInviteFirst + static_cast<int>(i), "&Invite " + name + " to " + game);
    }
    menu->AppendSeparator();
    menu->Append(kFriendMenuRemove, "&Remove " + name + " from your friends");
  }
  return menu;
}

void FriendsDialog::ShowFriendMenu() {
  std::unique_ptr<wxMenu> menu = BuildFriendMenu();
  if (!menu) return;
  // Returns the chosen id without dispatching it, or wxID_NONE when the menu
  // was dismissed.
  const int id = GetPopupMenuSelectionFromUser(*menu, wxDefaultPosition);
  RunFriendMenuCommand(id);
}

void FriendsDialog::RunFriendMenuCommand(int id) {
  const std::optional<size_t> index = SelectedIndex();
  if (!index) return;
  // A copy, because the action chosen below can reload the list and replace friends_.
  const Json entry = friends_[*index];
  const wxString name = DisplayName(entry);
  switch (id) {
    case kFriendMenuSendMessage:
      SendMessageTo(name);
      return;
    case kFriendMenuAchievements:
      ShowFriendAchievements(name);
      return;
    case kFriendMenuAccept:
      ApplyFriendAction("accept");
      return;
    case kFriendMenuDecline:
      ApplyFriendAction("decline");
      return;
    case kFriendMenuRemove:
      ApplyFriendAction("remove");
      return;
    default:
      break;
  }
  // A dismissed menu gives the negative wxID_NONE and ends here, before the subtraction could wrap
  // round as a size_t. Id 6306 gives game 1, which must still be below the catalogue's size.
  if (id < kFriendMenuInviteFirst) return;
  const size_t game = static_cast<size_t>(id - kFriendMenuInviteFirst);
  if (game >= catalog_.size()) return;
  inviteChoice_.emplace(JsonMember<std::string>(catalog_[game], "slug", ""), ToUtf8(name));
  // Ending a modal run that is not running is an error of the toolkit; a
  // dialog shown without one just keeps the result for its opener.
  if (IsModal()) {
    EndModal(wxID_OK);
  } else {
    SetReturnCode(wxID_OK);
  }
}

void FriendsDialog::SendMessageTo(const wxString& name) {
  const std::optional<wxString> text =
      AskText(this, "Message to " + name + ":", "Send a message", BlankEntry::Cancelled);
  if (!text) return;
  const ServerReply reply = client_.SendMessageReply(ToUtf8(name), ToUtf8(*text));
  if (reply.ok()) {
    SetStatus("Sent to " + name + ". They will see it when their launcher is next open.");
  } else {
    SetStatus(NotDoneText(reply, "that did not send"));
  }
}

void FriendsDialog::ShowFriendAchievements(const wxString& name) {
  // slugs[k] belongs to labels[k]: a game without a slug is left out of both, so the chosen index
  // fits slugs but need not fit catalog_. Cancelling the choice gives -1, which the range test
  // below turns away.
  std::vector<std::string> slugs;
  wxArrayString labels;
  for (const Json& game : catalog_) {
    const std::string slug = JsonMember<std::string>(game, "slug", "");
    if (slug.empty()) continue;
    slugs.push_back(slug);
    labels.Add(Utf8(JsonNonEmptyMember(game, "name", slug)));
  }
  if (slugs.empty()) {
    SetStatus("No games are listed, so there is nothing to show achievements for.");
    return;
  }
  const int choice =
      wxGetSingleChoiceIndex("Which game's achievements for " + name + "?", "Achievements", labels, 0, this);
  if (choice < 0 || static_cast<size_t>(choice) >= slugs.size()) return;

  const ServerReply reply =
      client_.GetUserAchievementsReply(ToUtf8(name), slugs[static_cast<size_t>(choice)]);
  if (!reply.ok()) {
    SetStatus(NotDoneText(reply, "could not read those achievements"));
    return;
  }
  const Json achievements = JsonArrayMember(reply.body, "achievements");
  wxString body;
  int unlocked = 0;
  for (const Json& achievement : achievements) {
    if (IsAchievementUnlocked(achievement)) ++unlocked;
    body += FriendAchievementLine(achievement);
  }
  if (achievements.empty()) body = "That game has no achievements yet.";
  // The body is appended after Format has run, so a percent sign in an achievement's text is not
  // read as a format directive. Three unlocked of ten for "Ann" gives "Ann: 3 of 10." and a blank
  // line before the body.
  const wxString text =
      wxString::Format("%s: %d of %d.\n\n", name, unlocked, static_cast<int>(achievements.size())) + body;
  wxMessageBox(text, "Achievements", wxOK | wxICON_INFORMATION, this);
}

}  // namespace cv
