#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/json_util.h"

namespace cv {

class ServerClient;

// The name an unlocked achievement is announced with: its "name", else its
// "code", else "an achievement".
std::string AnnouncedAchievementName(const Json& achievement);

// Whether a message entry is an invitation: both "game" and "invite" are
// non-empty texts.
bool IsInvitationMessage(const Json& message);

// An achievement unlocked since it was last seen, to be announced.
struct AchievementNews {
  std::string name;         // AnnouncedAchievementName
  std::string description;  // "description", else empty
};

// What the achievements step of one poll came to.
struct AchievementPollOutcome {
  // False when the catalogue holds no game (or is not a list): nothing was
  // asked, and the rest of that poll asks nothing either.
  bool catalogueHasGames = false;
  // Games with a slug whose request got no reply; their part is skipped.
  std::size_t unanswered = 0;
  // In catalogue order, then in the order of each game's list.
  std::vector<AchievementNews> announcements;
};

// An incoming friend request not yet announced in this run.
struct FriendRequestNews {
  std::string userName;  // "username", else empty
};

struct FriendRequestPollOutcome {
  bool answered = false;                    // false: no reply, nothing else is set
  std::vector<FriendRequestNews> requests;  // in reply order
};

// One message of a reply, read with its defaults.
struct MessageNews {
  std::string from;         // "from", else "?"
  std::string body;         // "body", else empty
  std::string game;         // "game" (a slug), else empty
  std::string invite;       // "invite", else empty
  bool invitation = false;  // IsInvitationMessage
};

struct MessagePollOutcome {
  // False: no reply; the waiting invitations are not to be looked at either.
  bool answered = false;
  std::vector<MessageNews> messages;  // every message of the reply, in reply order
};

// The notification poll's rules, free of any window: which achievements,
// friend requests, messages and invitations are news, their de-duplication,
// and the seen list ("seen_achievements.txt", storage/user_files.h). The
// caller shows what the outcomes hold and runs the steps in the order
// PollAchievements, PollFriendRequests, PollMessages, then works through
// TakeInvitation.
//
// Runs on one thread, the GUI thread: every step sends its requests through
// the shared ServerClient and blocks until the replies or their failures.
// Calls may nest: a step may run again, from a nested event loop, while the
// caller is between two TakeInvitation calls; what that run queues is taken
// by the same loop.
//
// Seen achievements grow for the life of the object and, through the seen
// list, across runs; announced friend requests are remembered only for the
// life of the object, so a request still pending after a restart is news
// once more. Messages are not remembered: the server hands each out once.
class NotificationPoll {
 public:
  // Reads the seen list (LoadSeenAchievements). `client` is the signed-in
  // client the caller shares.
  explicit NotificationPoll(std::shared_ptr<ServerClient> client);

  NotificationPoll(const NotificationPoll&) = delete;
  NotificationPoll& operator=(const NotificationPoll&) = delete;

  // Asks for the achievements of each catalogue game with a non-empty
  // "slug", in order (nothing at all for a catalogue without elements). An
  // entry (slug + ":" + the achievement's "code") of an element that is an
  // object with "unlocked_at" (any value) and is not yet seen becomes seen
  // and is appended to the seen list (failures to write are silent: the
  // entry stays seen for this object). It is announced only once the seen
  // list is present: when the list had entries at start, or from the poll
  // after the first one in which any game's list arrived. So a fresh install
  // records what was unlocked before without announcing it.
  AchievementPollOutcome PollAchievements(const Json& catalog);

  // Asks for the friends list; the entries whose "status" is exactly
  // "pending" and whose "incoming" is true, and whose "username" was not
  // announced before by this object, are news.
  FriendRequestPollOutcome PollFriendRequests();

  // Asks for the waiting messages; every message object of the reply is
  // news, and the invitations among them also join the invitation queue.
  // Elements that are not objects are passed over.
  MessagePollOutcome PollMessages();

  // The first waiting invitation, taken out of the queue (first in, first
  // out); nothing when none waits.
  std::optional<MessageNews> TakeInvitation();

  // Whether newly seen achievements are announced (see PollAchievements).
  bool SeenListPresent() const { return seenListPresent_; }

 private:
  std::shared_ptr<ServerClient> client_;
  std::set<std::string> seenAchievements_;
  bool seenListPresent_ = false;
  std::set<std::string> announcedFriendRequests_;
  std::deque<MessageNews> invitations_;
};

}  // namespace cv
