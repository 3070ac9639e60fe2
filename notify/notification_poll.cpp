/*
 * Asks the server client for achievements, friends and messages and turns each reply into an
 * outcome holding what there is to announce. Achievements pass through a set of entries that is
 * loaded on construction and appended to storage as it grows, while friend requests are checked
 * against names remembered in the object. Messages have no such memory, so every object in a reply
 * is reported. Invitations are also queued, and wait there until TakeInvitation hands them out.
 */
#include "notify/notification_poll.h"

#include <utility>

#include "client/server_client.h"
#include "storage/user_files.h"

namespace cv {

// The inner call supplies the outer one's fallback, and empty text counts as missing: {"name": "",
// "code": "win"} gives "win".
std::string AnnouncedAchievementName(const Json& achievement) {
  return JsonNonEmptyMember(achievement, "name", JsonNonEmptyMember(achievement, "code", "an achievement"));
}

bool IsInvitationMessage(const Json& message) {
  return !JsonMember<std::string>(message, "game", "").empty() &&
         !JsonMember<std::string>(message, "invite", "").empty();
}

NotificationPoll::NotificationPoll(std::shared_ptr<ServerClient> client) : client_(std::move(client)) {
  SeenAchievements seen = LoadSeenAchievements();
  seenAchievements_ = std::move(seen.entries);
  seenListPresent_ = seen.anyRead;
}

AchievementPollOutcome NotificationPoll::PollAchievements(const Json& catalog) {
  AchievementPollOutcome outcome;
  if (!catalog.is_array() || catalog.empty()) return outcome;
  outcome.catalogueHasGames = true;

  // The slugs first: the catalogue is the caller's, and nothing here may
  // depend on it staying unchanged while the requests wait.
  std::vector<std::string> slugs;
  for (const Json& game : catalog) {
    std::string slug = JsonMember<std::string>(game, "slug", std::string());
    if (!slug.empty()) slugs.push_back(std::move(slug));
  }

  bool listArrived = false;
  for (const std::string& slug : slugs) {
    const std::optional<Json> list = client_->GetAchievements(slug);
    if (!list) {
      ++outcome.unanswered;
      continue;
    }
    if (list->is_array()) {
      for (const Json& achievement : *list) {
        if (!achievement.is_object() || !achievement.contains("unlocked_at")) continue;
        const std::string entry = slug + ":" + JsonMember<std::string>(achievement, "code", std::string());
        // Insertion doubles as the test for news: an entry already in the set, from storage or an
        // earlier poll, is neither stored nor announced again.
        if (!seenAchievements_.insert(entry).second) continue;
        AppendSeenAchievement(entry);
        // Without an earlier list, unlocks are recorded silently, or a player's whole past would
        // be announced at once. With five old unlocks over two games, the first poll stores five
        // entries and announces none.
        if (seenListPresent_) {
          outcome.announcements.push_back({AnnouncedAchievementName(achievement),
                                           JsonMember<std::string>(achievement, "description", "")});
        }
      }
    }
    listArrived = true;
  }
  // Raised only after the loop, so that the first game's reply does not make the later games' old
  // unlocks look new. If no request was answered, the flag keeps its value.
  if (listArrived) seenListPresent_ = true;
  return outcome;
}

FriendRequestPollOutcome NotificationPoll::PollFriendRequests() {
  FriendRequestPollOutcome outcome;
  const std::optional<Json> friends = client_->GetFriends();
  if (!friends || !friends->is_array()) return outcome;
  outcome.answered = true;
  for (const Json& entry : *friends) {
    if (JsonMember<std::string>(entry, "status", std::string()) != "pending") continue;
    if (!JsonMember<bool>(entry, "incoming", false)) continue;
    std::string name = JsonMember<std::string>(entry, "username", std::string());
    if (!announcedFriendRequests_.insert(name).second) continue;
    outcome.requests.push_back({std::move(name)});
  }
  return outcome;
}

MessagePollOutcome NotificationPoll::PollMessages() {
  MessagePollOutcome outcome;
  const std::optional<Json> messages = client_->GetMessages();
  if (!messages) return outcome;
  outcome.answered = true;
  // Unlike in PollFriendRequests, a reply that is not an array still counts as answered, with no
  // messages.
  if (!messages->is_array()) return outcome;
  for (const Json& message : *messages) {
    if (!message.is_object()) continue;
    MessageNews news;
    news.from = JsonMember<std::string>(message, "from", "?");
    news.body = JsonMember<std::string>(message, "body", "");
    news.game = JsonMember<std::string>(message, "game", "");
    news.invite = JsonMember<std::string>(message, "invite", "");
    news.invitation = IsInvitationMessage(message);
    // The queue takes a copy, and must do so before the next line moves the strings out of news.
    if (news.invitation) invitations_.push_back(news);
    outcome.messages.push_back(std::move(news));
  }
  return outcome;
}

// Hands out the oldest invitation first, and each queued one once.
std::optional<MessageNews> NotificationPoll::TakeInvitation() {
  if (invitations_.empty()) return std::nullopt;
  MessageNews next = std::move(invitations_.front());
  invitations_.pop_front();
  return next;
}

}  // namespace cv
