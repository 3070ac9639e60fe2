#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

#include "ui/command_ids.h"

class wxCheckBox;
class wxTextCtrl;

namespace cv {

// The sign-in dialog, which also creates accounts. It validates nothing:
// start-up reads the fields after the modal run and decides. One dialog per
// attempt; GUI thread only.
class LoginDialog : public wxDialog {
 public:
  explicit LoginDialog(wxWindow* parent);

  // The user-name field trimmed of white space at both ends.
  wxString UserName() const;
  // The password exactly as typed.
  wxString Password() const;
  // The e-mail field trimmed of white space at both ends.
  wxString EmailAddress() const;
  bool RememberMe() const;

  // Fills in a remembered user name and moves the focus to the password.
  void PresetUserName(const wxString& name);

  wxTextCtrl* UserNameField() const { return userName_; }
  wxTextCtrl* PasswordField() const { return password_; }
  wxTextCtrl* EmailField() const { return email_; }
  wxCheckBox* RememberBox() const { return remember_; }

 private:
  wxTextCtrl* userName_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxTextCtrl* email_ = nullptr;
  wxCheckBox* remember_ = nullptr;
};

}  // namespace cv
