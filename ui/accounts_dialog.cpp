#include "ui/accounts_dialog.h"

namespace cv {

AccountsDialog::AccountsDialog(wxWindow* parent, ServerClient& client)
    : ListDialog(parent, "Accounts", "&Accounts:", {"Account", "Email", "Verified", "Banned", "Role"}),
      client_(client) {
  FinishLayout();
}
void AccountsDialog::Reload() {}
void AccountsDialog::AskFilter() {}

}  // namespace cv
