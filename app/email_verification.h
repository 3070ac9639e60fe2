#pragma once

#include <wx/string.h>

namespace cv {

class ServerClient;

// Runs the e-mail verification after sign-in: nothing at all when `verified`
// is true; otherwise asks for an address when the account has none, has a code
// sent and prompts for it until the server accepts one or the user cancels.
// True when the address is verified. GUI thread; blocks on each request.
bool VerifyEmailGate(ServerClient& client, const wxString& userName, const wxString& email, bool verified);

// Prompts for an address for an account that has none and stores it on the
// account, repeating after a refusal. The address the server accepted, or
// empty when the user gave up (Cancel, or OK on a blank entry).
wxString AskForEmailAddress(ServerClient& client, const wxString& userName);

}  // namespace cv
