#pragma once

#include <wx/string.h>

#include <optional>

class wxWindow;

namespace cv {

// What AskText makes of an entry that is blank after trimming.
enum class BlankEntry {
  Kept,       // the empty text, for the caller to judge
  Cancelled,  // nothing, as if the prompt had been cancelled
};

// Shows the toolkit's single-line text-entry dialog (message, caption,
// `initial` filled in, OK and Cancel, centred) modally over `parent` (none
// for a prompt without a parent window). The entered text trimmed of blanks
// at both ends, or nothing when it was not closed with OK. GUI thread only.
std::optional<wxString> AskText(wxWindow* parent, const wxString& message, const wxString& caption,
                                BlankEntry blank, const wxString& initial = wxString());

}  // namespace cv
