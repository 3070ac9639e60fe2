/*
 * Wraps wxTextEntryDialog so that cancelling and entering nothing can be told apart.
 */
#include "ui/text_prompt.h"

#include <wx/textdlg.h>

namespace cv {

std::optional<wxString> AskText(wxWindow* parent, const wxString& message, const wxString& caption,
                                BlankEntry blank, const wxString& initial) {
  wxTextEntryDialog dialog(parent, message, caption, initial, wxOK | wxCANCEL | wxCENTRE);
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  wxString value = dialog.GetValue();
  value.Trim(true).Trim(false);
  // Tested after trimming, so two spaces count as blank; under Kept they return an empty string,
  // not nullopt.
  if (value.empty() && blank == BlankEntry::Cancelled) return std::nullopt;
  return value;
}

}  // namespace cv
