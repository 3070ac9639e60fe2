#include "app/email_verification.h"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <optional>
#include <string>

#include "client/server_client.h"
#include "net/json_util.h"

namespace cv {
namespace {

// Shows one text-entry prompt with no parent; the entered text trimmed at both
// ends, or nothing when it was not closed with OK.
std::optional<wxString> Prompt(const wxString& message, const wxString& title) {
  wxTextEntryDialog dialog(nullptr, message, title, wxString(), wxOK | wxCANCEL | wxCENTRE);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  wxString value = dialog.GetValue();
  return value.Trim(true).Trim(false);
}

bool ReplyOk(const std::optional<Json>& reply) { return reply && JsonMember(*reply, "ok", false); }

wxString ReplyError(const Json& reply, const char* fallback) {
  return wxString::FromUTF8(JsonMember(reply, "error", fallback));
}

}  // namespace

bool VerifyEmailGate(ServerClient& client, const wxString& userName, const wxString& email, bool verified) {
  if (verified) return true;
  wxString address = email;
  if (address.empty()) {
    address = AskForEmailAddress(client, userName);
    if (address.empty()) return false;
  }
  client.ResendVerificationCode();

  const wxString title = "Verify your email address";
  const wxString message =
      "A verification code has been sent to " + address +
      ".\n\nEnter it to finish signing in. Leave it empty and press OK to have another one sent, or press Cancel "
      "to quit.\n\nMirewold and the other games will not let you in until this is done.";
  for (;;) {
    std::optional<wxString> entered = Prompt(message, title);
    if (!entered) return false;
    const std::string code(entered->utf8_str());
    if (!code.empty()) {
      std::optional<Json> reply = client.VerifyEmail(code);
      if (ReplyOk(reply)) {
        wxMessageBox("Your email address is verified.", title, wxOK | wxICON_INFORMATION);
        return true;
      }
      wxMessageBox(reply ? ReplyError(*reply, "that code was not accepted") : wxString("could not reach the server"),
                   title, wxOK | wxICON_ERROR);
    } else {
      std::optional<Json> reply = client.ResendVerificationCode();
      wxMessageBox(reply ? wxString("Another code has been sent. It can take a minute to arrive.")
                         : wxString("Could not reach the server to ask for a new code."),
                   title, wxOK | wxICON_INFORMATION);
    }
  }
}

wxString AskForEmailAddress(ServerClient& client, const wxString& userName) {
  const wxString title = "Add your email address";
  const wxString message = "There is no email address on " + userName +
                           ".\n\nEnter one to receive a verification code. It is used for verifying your account and "
                           "resetting your password, nothing else.";
  for (;;) {
    std::optional<wxString> entered = Prompt(message, title);
    if (!entered || entered->empty()) return wxString();
    std::optional<Json> reply = client.UpdateAccount(std::string(entered->utf8_str()));
    if (ReplyOk(reply)) return *entered;
    wxMessageBox(reply ? ReplyError(*reply, "that address was not accepted") : wxString("could not reach the server"),
                 title, wxOK | wxICON_ERROR);
  }
}

}  // namespace cv
