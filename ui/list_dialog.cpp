/*
 * Builds the common frame of the list dialogs in two stages around the derived dialog's own
 * buttons. The constructor makes the caption and the list and creates an empty button row;
 * AddButton fills that row, and FinishLayout closes it, places it in the main sizer and makes the
 * status line. Until FinishLayout has run, SetStatus has no effect.
 */
#include "ui/list_dialog.h"

#include <wx/button.h>
#include <wx/control.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/list_box_style.h"

namespace cv {

wxString ListLabelName(const wxString& label) {
  wxString name = wxControl::RemoveMnemonics(label);
  while (name.EndsWith(":")) name.RemoveLast();
  // Blanks go after the colons, so "&Games :" becomes "Games :", then "Games " and at last
  // "Games".
  name.Trim(true).Trim(false);
  return name;
}

ListDialog::ListDialog(wxWindow* parent, const wxString& title, const wxString& captionLabel,
                       const std::vector<wxString>& columns)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(560, 420),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  mainSizer_ = new wxBoxSizer(wxVERTICAL);
  mainSizer_->Add(new wxStaticText(this, wxID_ANY, captionLabel), 0, wxLEFT | wxRIGHT | wxTOP, 8);

  wxWindow* list = nullptr;
  const wxString listName = ListLabelName(captionLabel);
  if (columns.empty()) {
    plainList_ = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE);
    KeepHiddenHeaderPlain(*plainList_);
    list = plainList_;
  } else {
    reportList_ =
        new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    for (size_t i = 0; i < columns.size(); ++i) {
      reportList_->InsertColumn(static_cast<long>(i), columns[i], wxLIST_FORMAT_LEFT, 170);
    }
    list = reportList_;
  }
  list->SetName(listName);
  mainSizer_->Add(list, 1, wxEXPAND | wxALL, 8);

  buttonRow_ = new wxBoxSizer(wxHORIZONTAL);
}

wxButton* ListDialog::AddButton(const wxString& label) {
  auto* button = new wxButton(this, wxID_ANY, label);
  buttonRow_->Add(button, 0, wxALL, 4);
  return button;
}

void ListDialog::FinishLayout() {
  buttonRow_->Add(new wxButton(this, wxID_CANCEL, "&Close"), 0, wxALL, 4);
  mainSizer_->Add(buttonRow_, 0, wxALIGN_CENTER, 0);
  status_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "Status");
  mainSizer_->Add(status_, 0, wxEXPAND | wxALL, 8);
  SetSizer(mainSizer_);
  if (plainList_ != nullptr) {
    plainList_->SetFocus();
  } else {
    reportList_->SetFocus();
  }
}

void ListDialog::SetStatus(const wxString& text) {
  if (status_ == nullptr) return;
  // SetLabelText shows '&' as itself, where SetLabel would take it as a mnemonic mark, so names
  // and server replies appear unchanged.
  status_->SetLabelText(text);
  Layout();
}

}  // namespace cv
