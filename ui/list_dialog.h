#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

#include <vector>

class wxBoxSizer;
class wxButton;
class wxListBox;
class wxListCtrl;
class wxStaticText;

namespace cv {

// The window name of a control labelled `label`: the label as displayed
// (mnemonic '&' removed), trailing ':' characters removed one at a time, then
// blanks trimmed at both ends ("&Friends:" gives "Friends").
wxString ListLabelName(const wxString& label);

// Dialog frame shared by the friends, achievements and accounts views: a
// caption, one list (a plain list box when no column headings are given, else
// a single-selection report list), a row of buttons ending with "&Close", and
// a status line.
//
// Calling order for a derived dialog: this constructor, AddButton for each
// own button (left to right), FinishLayout, the first fill; the opener then
// shows it modally and destroys it. GUI thread only.
class ListDialog : public wxDialog {
 public:
  ListDialog(wxWindow* parent, const wxString& title, const wxString& captionLabel,
             const std::vector<wxString>& columns);

  // Appends a button (id wxID_ANY) to the button row; the dialog owns it.
  wxButton* AddButton(const wxString& label);
  // Appends "&Close" (wxID_CANCEL, so it and Escape end the dialog with the
  // cancel result), the button row and the status line, installs the sizer
  // and puts the focus in the list.
  void FinishLayout();
  // Sets the status line and lays the dialog out again.
  void SetStatus(const wxString& text);

  // Exactly one of the two lists is not null.
  wxListBox* PlainList() const { return plainList_; }
  wxListCtrl* ReportList() const { return reportList_; }
  // Null until FinishLayout has run.
  wxStaticText* StatusLine() const { return status_; }

 protected:
  wxBoxSizer* mainSizer_ = nullptr;
  wxBoxSizer* buttonRow_ = nullptr;
  wxListBox* plainList_ = nullptr;
  wxListCtrl* reportList_ = nullptr;
  wxStaticText* status_ = nullptr;
};

}  // namespace cv
