#include "ui/achievements_dialog.h"

namespace cv {

AchievementsDialog::AchievementsDialog(wxWindow* parent, ServerClient& client, const std::string& slug,
                                       const wxString& title)
    : ListDialog(parent, title, "&Achievements:", {}), client_(client), slug_(slug) {
  FinishLayout();
}
void AchievementsDialog::Reload() {}
wxString AchievementsDialogTitle(const Json&) { return "? - achievements"; }

}  // namespace cv
