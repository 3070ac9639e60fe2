/*
 * Turns achievement entries from the server into lines of text and shows those of one game in a
 * list. The constructor only lays the window out; Reload fetches by slug_, adds a row for each
 * entry and counts the unlocked ones. The row text and the count use the same unlocked test, so
 * they can't disagree.
 */
#include "ui/achievements_dialog.h"

#include <wx/listbox.h>

#include <string>

#include "client/server_client.h"
#include "ui/utf8_text.h"

namespace cv {

namespace {}  // namespace

// An entry that isn't an object is locked, and its members are never looked up.
bool IsAchievementUnlocked(const Json& entry) { return entry.is_object() && entry.contains("unlocked_at"); }

wxString AchievementDisplayName(const Json& entry) {
  // The inner lookup supplies the fallback: an entry with only the code "first_win" is shown as
  // "first_win".
  return Utf8(JsonNonEmptyMember(entry, "name", JsonNonEmptyMember(entry, "code", "?")));
}

wxString AchievementRowText(const Json& entry) {
  const std::string description = JsonMember<std::string>(entry, "description", "");
  wxString row =
      wxString(IsAchievementUnlocked(entry) ? "Unlocked. " : "Locked. ") + AchievementDisplayName(entry);
  // Without a description the row ends at the name, as in "Locked. First win".
  if (!description.empty()) row += ". " + Utf8(description);
  return row;
}

wxString FriendAchievementLine(const Json& entry) {
  return wxString(IsAchievementUnlocked(entry) ? "Unlocked: " : "Locked: ") + AchievementDisplayName(entry) +
         " - " + Utf8(JsonMember<std::string>(entry, "description", "")) + "\n";
}

wxString AchievementsDialogTitle(const Json& entry) {
  return Utf8(JsonNonEmptyMember(entry, "name", JsonNonEmptyMember(entry, "slug", "?"))) + " - achievements";
}

AchievementsDialog::AchievementsDialog(wxWindow* parent, ServerClient& client, const std::string& slug,
                                       const wxString& title)
    : ListDialog(parent, title, "&Achievements:", {}), client_(client), slug_(slug) {
  // Nothing is fetched here, so the list stays empty until Reload is called.
  FinishLayout();
}

void AchievementsDialog::Reload() {
  plainList_->Clear();
  const std::optional<Json> list = client_.GetAchievements(slug_);
  if (!list) {
    SetStatus("Could not reach the server.");
    return;
  }
  int total = 0;
  int unlocked = 0;
  // A reply that isn't an array adds no rows and ends as "0 of 0 unlocked."
  if (list->is_array()) {
    for (const Json& achievement : *list) {
      plainList_->Append(AchievementRowText(achievement));
      ++total;
      if (IsAchievementUnlocked(achievement)) ++unlocked;
    }
  }
  // An empty list has no row 0 to select.
  if (plainList_->GetCount() > 0) plainList_->SetSelection(0);
  SetStatus(wxString::Format("%d of %d unlocked.", unlocked, total));
}

}  // namespace cv
