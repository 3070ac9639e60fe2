/*
 * Builds the modal sign-in form and hands back what was typed. The constructor lays out the fields
 * and buttons, and each button ends the modal run with its own id, which tells the caller whether
 * to sign in, create an account or stop. The getters read the live controls, so they must be
 * called before the dialog is destroyed.
 */
#include "app/login_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/list_dialog.h"

namespace cv {

LoginDialog::LoginDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Corvessa Vevururovaz Launcher - sign in", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto addField = [&](const wxString& label, long style) {
    column->Add(new wxStaticText(this, wxID_ANY, label), 0, wxLEFT | wxRIGHT | wxTOP, 8);
    auto* field = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, style,
                                 wxDefaultValidator, ListLabelName(label));
    column->Add(field, 0, wxEXPAND | wxALL, 8);
    return field;
  };
  userName_ = addField("&Username:", 0);
  password_ = addField("&Password:", wxTE_PASSWORD);
  email_ = addField("&Email address (only needed when creating an account):", 0);

  remember_ = new wxCheckBox(this, wxID_ANY, "&Remember me on this computer");
  // Ticked by default; a successful sign-in with it cleared makes start-up delete the saved
  // sign-in.
  remember_->SetValue(true);
  column->Add(remember_, 0, wxALL, 8);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* signIn = new wxButton(this, wxID_OK, "&Sign in");
  auto* create = new wxButton(this, kCreateAccountId, "&Create account");
  auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");
  buttons->Add(signIn, 0, wxALL, 4);
  buttons->Add(create, 0, wxALL, 4);
  buttons->Add(cancel, 0, wxALL, 4);
  column->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 4);
  signIn->SetDefault();
  // wxDialog closes by itself for the standard OK and Cancel ids but not for this one, so the
  // button needs its own handler.
  create->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(kCreateAccountId); });

  SetSizerAndFit(column);
  userName_->SetFocus();
}

wxString LoginDialog::UserName() const {
  wxString name = userName_->GetValue();
  // Trim changes the string in place, so it works on a copy: " ann " is returned as "ann" while
  // the field keeps its spaces.
  return name.Trim(true).Trim(false);
}

wxString LoginDialog::Password() const { return password_->GetValue(); }

wxString LoginDialog::EmailAddress() const {
  wxString email = email_->GetValue();
  return email.Trim(true).Trim(false);
}

bool LoginDialog::RememberMe() const { return remember_->GetValue(); }

void LoginDialog::PresetUserName(const wxString& name) {
  // ChangeValue, unlike SetValue, sends no text event.
  userName_->ChangeValue(name);
  password_->SetFocus();
}

}  // namespace cv
