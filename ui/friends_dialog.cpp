#include "ui/friends_dialog.h"

#include <wx/menu.h>

namespace cv {

FriendsDialog::FriendsDialog(wxWindow* parent, ServerClient& client, const Json& catalog)
    : ListDialog(parent, "Friends", "&Friends:", {"Friend", "Status", "Doing"}), client_(client), catalog_(catalog) {
  FinishLayout();
}
void FriendsDialog::Reload() {}
void FriendsDialog::UpdateButtons() {}
void FriendsDialog::RefreshPresence() {}
wxString FriendsDialog::DoingText(const Json&) { return "Offline"; }
void FriendsDialog::ShowFriendMenu() {}
std::unique_ptr<wxMenu> FriendsDialog::BuildFriendMenu() const { return nullptr; }
void FriendsDialog::RunFriendMenuCommand(int) {}
void FriendsDialog::ApplyFriendAction(const std::string&) {}
void FriendsDialog::AddFriend() {}
void FriendsDialog::RemoveSelected() {}
void FriendsDialog::SendMessageTo(const wxString&) {}
void FriendsDialog::ShowFriendAchievements(const wxString&) {}
std::optional<size_t> FriendsDialog::SelectedIndex() const { return std::nullopt; }
void FriendsDialog::SelectRow(long) {}

}  // namespace cv
