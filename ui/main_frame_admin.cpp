// The administrator commands of the main window's "&Users" menu. The client
// checks no rights itself: the account server accepts or refuses each request
// and the window shows what it answered.

#include <wx/msgdlg.h>

#include <string>

#include "client/server_client.h"
#include "ui/main_frame.h"
#include "ui/text_prompt.h"
#include "ui/utf8_text.h"

namespace cv {

namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

wxString MainFrame::PromptAccountName(wxWindow* parent, const wxString& caption) {
  // A cancelled prompt and a blank entry both come out as an empty string, so the commands below
  // need just one empty() test to stop before any request is sent.
  return AskText(parent, "Account name:", caption, BlankEntry::Cancelled).value_or(wxString());
}

void MainFrame::ShowRequestResult(const ServerReply& reply, const wxString& successText) {
  // The caller has already built successText, whatever the reply was; it is dropped here unless
  // ok() is true.
  SetStatus(reply.ok() ? successText
                       : Utf8(ReplyStatusText(reply, "that did not work", "The server did not answer.")));
}

void MainFrame::LookUpUserDetails() {
  const wxString name = PromptAccountName(this, "Look up a user");
  if (name.empty()) return;
  const ServerReply reply = client_->LookUpUserReply(ToUtf8(name));
  if (!reply.ok()) {
    // The empty success text can't reach the status line, because this branch is entered only when
    // ok() is false.
    ShowRequestResult(reply, wxString());
    return;
  }
  const Json& r = reply.body;
  // The last argument of each JsonMember call is the fallback, so a reply without "banned" reads
  // as "no" and one without an address as "none on file".
  const std::string email = JsonMember<std::string>(r, "email", "");
  const bool banned = JsonMember<bool>(r, "banned", false);
  wxString text = "Account: " + Utf8(JsonMember<std::string>(r, "username", ""));
  text += "\nEmail: " + (email.empty() ? wxString("none on file") : Utf8(email));
  // The wxString wrapper is needed because YesNo returns a plain char pointer, and C++ can't add
  // two of those.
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
  ShowRequestResult(client_->UpdateUserReply(ToUtf8(name), Json{{"email_verified", true}}),
                    "Approved " + name + "'s email address.");
}

void MainFrame::ResendVerification() {
  const wxString name = PromptAccountName(this, "Resend verification email");
  if (name.empty()) return;
  const ServerReply reply = client_->ResendUserVerificationReply(ToUtf8(name));
  // The address is read before success is known, since it only feeds the success text. Without one
  // the typed name stands in: for "ann" the line ends "sent to ann."
  const std::string email = JsonMember<std::string>(reply.body, "email", "");
  ShowRequestResult(reply, "Verification email sent to " + (email.empty() ? name : Utf8(email)) + ".");
}

void MainFrame::ChangeEmail() {
  const wxString name = PromptAccountName(this, "Change email address");
  if (name.empty()) return;
  const std::optional<wxString> address =
      AskText(this, "New email address for " + name + ":", "Change email address", BlankEntry::Cancelled);
  if (!address) return;
  // The new address and the cleared verified flag travel in one request, so the old address's
  // verification isn't carried over to the new one.
  ShowRequestResult(
      client_->UpdateUserReply(ToUtf8(name), Json{{"email", ToUtf8(*address)}, {"email_verified", false}}),
      "Changed " + name + "'s address. They will need to verify it.");
}

void MainFrame::SetBanned(bool banned) {
  const wxString name = PromptAccountName(this, banned ? "Ban an account" : "Unban an account");
  if (name.empty()) return;
  std::string reason;
  if (banned) {
    // An empty reason is sent as it is.
    const std::optional<wxString> typed =
        AskText(this, "Reason (shown to them):", "Ban an account", BlankEntry::Kept);
    // Only a cancelled prompt stops the ban; a blank reason is a value and goes on. Unbanning
    // skips this prompt and sends an empty ban_reason.
    if (!typed) return;
    reason = ToUtf8(*typed);
  }
  ShowRequestResult(client_->UpdateUserReply(ToUtf8(name), Json{{"banned", banned}, {"ban_reason", reason}}),
                    (banned ? "Banned " : "Unbanned ") + name + ".");
}

}  // namespace cv
