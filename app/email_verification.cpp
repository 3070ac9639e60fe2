/*
 * Takes a freshly signed-in account to a verified e-mail address through modal prompts.
 * VerifyEmailGate makes sure there is an address, borrowing AskForEmailAddress when the account
 * has none, then requests a code and loops on the code prompt. Both loops end only on the server's
 * acceptance or the user's giving up; a refusal or an unreachable server shows a message and
 * prompts again.
 */
#include "app/email_verification.h"

#include <wx/msgdlg.h>

#include <optional>
#include <string>

#include "client/server_client.h"
#include "ui/text_prompt.h"

namespace cv {
namespace {

// Why a code or an address was not taken: the server's text (else
// `refused`), or that it could not be reached.
wxString NotTakenText(const ServerReply& reply, const char* refused) {
  return wxString::FromUTF8(ReplyStatusText(reply, refused, "could not reach the server"));
}

}  // namespace

bool VerifyEmailGate(ServerClient& client, const wxString& userName, const wxString& email, bool verified) {
  if (verified) return true;
  // A local copy, because the prompt below may replace it; the caller's own string stays as it
  // was, even after a new address is stored.
  wxString address = email;
  if (address.empty()) {
    address = AskForEmailAddress(client, userName);
    if (address.empty()) return false;
  }
  client.ResendVerificationCodeReply();

  const wxString title = "Verify your email address";
  const wxString message = "A verification code has been sent to " + address +
                           ".\n\nEnter it to finish signing in. Leave it empty and press OK to have another "
                           "one sent, or press Cancel "
                           "to quit.\n\nMirewold and the other games will not let you in until this is done.";
  for (;;) {
    // Cancel gives no value while OK on a blank entry gives an empty string. The two must stay
    // apart here: the first ends the gate with false, the second requests another code.
    std::optional<wxString> entered = AskText(nullptr, message, title, BlankEntry::Kept);
    if (!entered) return false;
    const std::string code(entered->utf8_str());
    if (!code.empty()) {
      const ServerReply reply = client.VerifyEmailReply(code);
      if (reply.ok()) {
        wxMessageBox("Your email address is verified.", title, wxOK | wxICON_INFORMATION);
        return true;
      }
      wxMessageBox(NotTakenText(reply, "that code was not accepted"), title, wxOK | wxICON_ERROR);
    } else {
      // Whether the server answered at all; its "ok" is not looked at.
      const bool answered = client.ResendVerificationCodeReply().answered();
      wxMessageBox(answered ? wxString("Another code has been sent. It can take a minute to arrive.")
                            : wxString("Could not reach the server to ask for a new code."),
                   title, wxOK | wxICON_INFORMATION);
    }
  }
}

wxString AskForEmailAddress(ServerClient& client, const wxString& userName) {
  const wxString title = "Add your email address";
  const wxString message =
      "There is no email address on " + userName +
      ".\n\nEnter one to receive a verification code. It is used for verifying your account and "
      "resetting your password, nothing else.";
  for (;;) {
    std::optional<wxString> entered = AskText(nullptr, message, title, BlankEntry::Kept);
    // Unlike in the code prompt, blank and Cancel mean the same here. The empty result makes
    // VerifyEmailGate return false before any code is requested.
    if (!entered || entered->empty()) return wxString();
    const ServerReply reply = client.UpdateAccountReply(std::string(entered->utf8_str()));
    if (reply.ok()) return *entered;
    wxMessageBox(NotTakenText(reply, "that address was not accepted"), title, wxOK | wxICON_ERROR);
  }
}

}  // namespace cv
