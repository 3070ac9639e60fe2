// The notification poll of the main window: achievements unlocked in any
// catalogue game, incoming friend requests, messages and invitations, shown
// as desktop notifications and on the status line. What is news comes from
// NotificationPoll; this file shows it.

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>

#include <optional>
#include <string>
#include <vector>

#include "notify/notification_poll.h"
#include "ui/main_frame.h"
#include "ui/notification_body.h"
#include "ui/utf8_text.h"

namespace cv {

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

bool MainFrame::SeenListPresent() const { return notificationPoll_->SeenListPresent(); }

void MainFrame::PollNotifications() {
  const AchievementPollOutcome achievements = notificationPoll_->PollAchievements(catalog_);
  if (!achievements.catalogueHasGames) return;

  PollFriendRequests();
  PollMessages();

  for (const AchievementNews& news : achievements.announcements) {
    Notify("Achievement unlocked: " + Utf8(news.name), Utf8(news.description), 8);
  }
}

void MainFrame::PollFriendRequests() {
  for (const FriendRequestNews& request : notificationPoll_->PollFriendRequests().requests) {
    const wxString who = Utf8(request.userName);
    Notify("Friend request from " + who, who + " wants to be your friend. Open Friends (F4) to answer.", 12);
    SetStatus("Friend request from " + who + ".");
  }
}

void MainFrame::PollMessages() {
  const MessagePollOutcome outcome = notificationPoll_->PollMessages();
  if (!outcome.answered) return;
  for (const MessageNews& message : outcome.messages) {
    const wxString from = Utf8(message.from);
    const wxString body = Utf8(message.body);
    if (message.invitation) {
      Notify("Invitation from " + from, body, 12);
    } else {
      Notify("Message from " + from, body, 12);
      SetStatus("Message from " + from + ": " + body);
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
  while (std::optional<MessageNews> message = notificationPoll_->TakeInvitation()) {
    const std::optional<Json> game = FindGameBySlug(message->game);
    const wxString displayName =
        Utf8(game ? JsonMember<std::string>(*game, "name", message->game) : message->game);
    const wxString from = Utf8(message->from);
    const wxString body = Utf8(message->body);

    SetStatus("Invitation from " + from + ": " + body);
    if (!IsShown()) {
      Show();
      Raise();
    }
    wxMessageDialog question(this, body + "\n\nStart " + displayName + " and join them?",
                             "Invitation from " + from, wxYES_NO | wxICON_QUESTION);
    if (question.ShowModal() != wxID_YES) continue;
    if (game) {
      LaunchGame(*game, Json{{"join", message->invite}});
    } else {
      wxMessageBox(displayName + " is not in the games list, so it cannot be started.", "Invitation",
                   wxOK | wxICON_WARNING, this);
    }
  }
  invitationPromptOpen_ = false;
}

}  // namespace cv
