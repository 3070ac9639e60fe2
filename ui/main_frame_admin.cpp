// The administrator commands of the main window's "&Users" menu. The client
// checks no rights itself: the account server accepts or refuses each request
// and the window shows what it answered.

#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <string>

#include "client/server_client.h"
#include "ui/main_frame.h"
#include "ui/utf8_text.h"

namespace cv {

namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// Asks for one more value of a command; nothing when cancelled. The text
// comes back trimmed of blanks at both ends.
std::optional<wxString> AskText(wxWindow* parent, const wxString& message, const wxString& caption) {
  wxTextEntryDialog dialog(parent, message, caption, wxString(), wxOK | wxCANCEL | wxCENTRE);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  wxString value = dialog.GetValue();
  value.Trim(true).Trim(false);
  return value;
}

}  // namespace

wxString MainFrame::PromptAccountName(wxWindow* parent, const wxString& caption) {
  return AskText(parent, "Account name:", caption).value_or(wxString());
}

void MainFrame::ShowRequestResult(const std::optional<Json>& reply, const wxString& successText) {
  if (!reply) {
    SetStatus("The server did not answer.");
  } else if (JsonMember<bool>(*reply, "ok", false)) {
    SetStatus(successText);
  } else {
    SetStatus(Utf8(JsonMember<std::string>(*reply, "error", "that did not work")));
  }
}

void MainFrame::LookUpUserDetails() {
  const wxString name = PromptAccountName(this, "Look up a user");
  if (name.empty()) return;
  const std::optional<Json> reply = client_->LookUpUser(ToUtf8(name));
  if (!reply || !JsonMember<bool>(*reply, "ok", false)) {
    ShowRequestResult(reply, wxString());
    return;
  }
  const Json& r = *reply;
  const std::string email = JsonMember<std::string>(r, "email", "");
  const bool banned = JsonMember<bool>(r, "banned", false);
  wxString text = "Account: " + Utf8(JsonMember<std::string>(r, "username", ""));
  text += "\nEmail: " + (email.empty() ? wxString("none on file") : Utf8(email));
  text += wxString("\nEmail verified: ") + YesNo(JsonMember<bool>(r, "email_verified", false));
  text += wxString("\nBanned: ") + YesNo(banned);
  if (banned) text += " (" + Utf8(JsonMember<std::string>(r, "ban_reason", "no reason recorded")) + ")";
  text += wxString("\nDeveloper: ") + YesNo(JsonMember<bool>(r, "is_dev", false));
  text += wxString("\nAdministrator: ") + YesNo(JsonMember<bool>(r, "is_admin", false));
  wxMessageBox(text, "User details", wxOK | wxICON_INFORMATION, this);
}

void MainFrame::ApproveEmail() {
  const wxString name = PromptAccountName(this, "Approve email address");
  if (name.empty()) return;
  ShowRequestResult(client_->UpdateUser(ToUtf8(name), Json{{"email_verified", true}}),
                    "Approved " + name + "'s email address.");
}

void MainFrame::ResendVerification() {
  const wxString name = PromptAccountName(this, "Resend verification email");
  if (name.empty()) return;
  const std::optional<Json> reply = client_->ResendUserVerification(ToUtf8(name));
  const std::string email = reply ? JsonMember<std::string>(*reply, "email", "") : std::string();
  ShowRequestResult(reply, "Verification email sent to " + (email.empty() ? name : Utf8(email)) + ".");
}

void MainFrame::ChangeEmail() {
  const wxString name = PromptAccountName(this, "Change email address");
  if (name.empty()) return;
  const std::optional<wxString> address =
      AskText(this, "New email address for " + name + ":", "Change email address");
  if (!address || address->empty()) return;
  ShowRequestResult(client_->UpdateUser(ToUtf8(name), Json{{"email", ToUtf8(*address)}, {"email_verified", false}}),
                    "Changed " + name + "'s address. They will need to verify it.");
}

void MainFrame::SetBanned(bool banned) {
  const wxString name = PromptAccountName(this, banned ? "Ban an account" : "Unban an account");
  if (name.empty()) return;
  std::string reason;
  if (banned) {
    const std::optional<wxString> typed = AskText(this, "Reason (shown to them):", "Ban an account");
    if (!typed) return;
    reason = ToUtf8(*typed);
  }
  ShowRequestResult(client_->UpdateUser(ToUtf8(name), Json{{"banned", banned}, {"ban_reason", reason}}),
                    (banned ? "Banned " : "Unbanned ") + name + ".");
}

}  // namespace cv
