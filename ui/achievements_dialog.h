#pragma once

#include <wx/string.h>

#include <string>

#include "net/json_util.h"
#include "ui/list_dialog.h"

namespace cv {

class ServerClient;

// The signed-in user's achievements of one game, one line each, with the
// unlocked count on the status line. The opener calls Reload, shows it
// modally and destroys it. GUI thread only.
class AchievementsDialog : public ListDialog {
 public:
  // `slug` is the game's slug (UTF-8); `title` the whole window title.
  // `client` must outlive the dialog.
  AchievementsDialog(wxWindow* parent, ServerClient& client, const std::string& slug, const wxString& title);

  // Fetches the achievements and refills the list.
  void Reload();

  const std::string& Slug() const { return slug_; }

 private:
  ServerClient& client_;
  std::string slug_;
};

// An achievement entry counts as unlocked when it is an object with an
// "unlocked_at" member, whatever its value (null included).
bool IsAchievementUnlocked(const Json& entry);
// The achievement's "name", else its "code", else "?".
wxString AchievementDisplayName(const Json& entry);
// A row of the achievements list: "Unlocked. " or "Locked. ", the name, and
// ". " + description when the description is not empty.
wxString AchievementRowText(const Json& entry);
// A line of a friend's achievements box: "Unlocked: " or "Locked: ", the
// name, " - ", the description (even when empty) and a line break.
wxString FriendAchievementLine(const Json& entry);

// The window title for a catalogue entry: its "name", else its "slug", else
// "?", followed by " - achievements".
wxString AchievementsDialogTitle(const Json& entry);

}  // namespace cv
