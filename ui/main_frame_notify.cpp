// The notification poll of the main window: achievements unlocked in any
// catalogue game, incoming friend requests, messages and invitations, shown
// as desktop notifications and on the status line.

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>

#include <string>
#include <utility>
#include <vector>

#include "client/server_client.h"
#include "storage/user_files.h"
#include "ui/main_frame.h"
#include "ui/notifications.h"
#include "ui/utf8_text.h"

namespace cv {

namespace {

}  // namespace

wxString AnnouncedAchievementName(const Json& achievement) {
  return Utf8(JsonNonEmptyMember(achievement, "name", JsonNonEmptyMember(achievement, "code", "an achievement")));
}

bool IsInvitationMessage(const Json& message) {
  return !JsonMember<std::string>(message, "game", "").empty() && !JsonMember<std::string>(message, "invite", "").empty();
}

void MainFrame::Notify(const wxString& title, const wxString& text, int timeout) {
  // The body comes from other players (message bodies, names): it must reach
  // the notification service as text, never as markup.
  auto* notification = new wxNotificationMessage(SanitizeNotificationText(title),
                                                 NotificationBodyText(SanitizeNotificationText(text)), this,
                                                 wxICON_INFORMATION);
  // The toolkit still touches the notification after its dismissed handler
  // returns, so the delete waits for the next idle turn of the event loop.
  notification->Bind(wxEVT_NOTIFICATION_MESSAGE_DISMISSED, [notification](wxCommandEvent&) {
    if (wxTheApp != nullptr) wxTheApp->CallAfter([notification] { delete notification; });
  });
  notification->Show(timeout);
}

wxString MainFrame::SanitizeNotificationText(const wxString& text) {
  wxString out;
  out.reserve(text.length());
  for (wxUniChar c : text) {
    const auto code = c.GetValue();
    out += (code < 0x20 && code != '\n' && code != '\t') ? wxUniChar(' ') : c;
  }
  return out;
}

void MainFrame::PollNotifications() {
  if (!catalog_.is_array() || catalog_.empty()) return;

  bool listArrived = false;
  std::vector<std::pair<wxString, wxString>> announcements;  // name, description
  // A copy: the requests below do not run the event loop, but the catalogue
  // must not change under the iteration whatever a later change makes of them.
  const Json catalog = catalog_;
  for (const Json& game : catalog) {
    const std::string slug = JsonMember<std::string>(game, "slug", std::string());
    if (slug.empty()) continue;
    std::optional<Json> list = client_->GetAchievements(slug);
    if (!list) continue;
    if (list->is_array()) {
      for (const Json& achievement : *list) {
        if (!achievement.is_object() || !achievement.contains("unlocked_at")) continue;
        const std::string code = JsonMember<std::string>(achievement, "code", std::string());
        const std::string entry = slug + ":" + code;
        if (!seenAchievements_.insert(entry).second) continue;
        AppendSeenAchievement(entry);
        if (seenListPresent_) {
          announcements.emplace_back(AnnouncedAchievementName(achievement),
                                     Utf8(JsonMember<std::string>(achievement, "description", "")));
        }
      }
    }
    listArrived = true;
  }
  if (listArrived) seenListPresent_ = true;

  PollFriendRequests();
  PollMessages();

  for (const auto& [name, description] : announcements) {
    Notify("Achievement unlocked: " + name, description, 8);
  }
}

void MainFrame::PollFriendRequests() {
  std::optional<Json> friends = client_->GetFriends();
  if (!friends || !friends->is_array()) return;
  for (const Json& entry : *friends) {
    if (JsonMember<std::string>(entry, "status", std::string()) != "pending") continue;
    if (!JsonMember<bool>(entry, "incoming", false)) continue;
    const std::string name = JsonMember<std::string>(entry, "username", std::string());
    if (!notifiedFriendRequests_.insert(name).second) continue;
    const wxString who = Utf8(name);
    Notify("Friend request from " + who, who + " wants to be your friend. Open Friends (F4) to answer.", 12);
    SetStatus("Friend request from " + who + ".");
  }
}

void MainFrame::PollMessages() {
  std::optional<Json> messages = client_->GetMessages();
  if (!messages) return;
  if (messages->is_array()) {
    for (const Json& message : *messages) {
      if (!message.is_object()) continue;
      const wxString from = Utf8(JsonMember<std::string>(message, "from", "?"));
      const wxString body = Utf8(JsonMember<std::string>(message, "body", ""));
      if (IsInvitationMessage(message)) {
        Notify("Invitation from " + from, body, 12);
        invitationQueue_.push_back(message);
      } else {
        Notify("Message from " + from, body, 12);
        SetStatus("Message from " + from + ": " + body);
      }
    }
  }
  HandleInvitations();
}

void MainFrame::HandleInvitations() {
  // The question below runs a nested event loop in which the notification
  // timer keeps ticking; a tick's own call lands here and returns, leaving
  // what it queued to this loop.
  if (invitationPromptOpen_) return;
  invitationPromptOpen_ = true;
  while (!invitationQueue_.empty()) {
    const Json message = std::move(invitationQueue_.front());
    invitationQueue_.pop_front();

    const std::string slug = JsonMember<std::string>(message, "game", "");
    const std::optional<Json> game = FindGameBySlug(slug);
    const wxString displayName = Utf8(game ? JsonMember<std::string>(*game, "name", slug) : slug);
    const wxString from = Utf8(JsonMember<std::string>(message, "from", "?"));
    const wxString body = Utf8(JsonMember<std::string>(message, "body", ""));

    SetStatus("Invitation from " + from + ": " + body);
    if (!IsShown()) {
      Show();
      Raise();
    }
    wxMessageDialog question(this, body + "\n\nStart " + displayName + " and join them?", "Invitation from " + from,
                             wxYES_NO | wxICON_QUESTION);
    if (question.ShowModal() != wxID_YES) continue;
    if (game) {
      LaunchGame(*game, Json{{"join", JsonMember<std::string>(message, "invite", "")}});
    } else {
      wxMessageBox(displayName + " is not in the games list, so it cannot be started.", "Invitation",
                   wxOK | wxICON_WARNING, this);
    }
  }
  invitationPromptOpen_ = false;
}

}  // namespace cv
