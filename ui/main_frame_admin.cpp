#include "ui/main_frame.h"

namespace cv {

void MainFrame::LookUpUserDetails() {}
void MainFrame::ApproveEmail() {}
void MainFrame::ResendVerification() {}
void MainFrame::ChangeEmail() {}
void MainFrame::SetBanned(bool) {}
void MainFrame::ShowRequestResult(const std::optional<Json>&, const wxString&) {}
wxString MainFrame::PromptAccountName(wxWindow*, const wxString&) { return wxString(); }

}  // namespace cv
