#pragma once

#include <wx/string.h>

#include "net/json_util.h"
#include "ui/list_dialog.h"

class wxButton;

namespace cv {

class ServerClient;

// Administrators' list of all accounts, optionally filtered by a part of the
// name; rows keep the server's order (newest first). The constructor fills
// it; the opener shows it modally and destroys it. GUI thread only.
class AccountsDialog : public ListDialog {
 public:
  // `client` must outlive the dialog.
  AccountsDialog(wxWindow* parent, ServerClient& client);

  // Sends ListAccounts with the current filter and refills the list.
  void Reload();
  // Asks for a new filter; OK applies it (an empty text clears it) and
  // reloads, Cancel changes nothing.
  void AskFilter();

  const wxString& Filter() const { return filter_; }
  wxButton* FilterButton() const { return filterButton_; }
  wxButton* RefreshButton() const { return refreshButton_; }

 private:
  ServerClient& client_;
  wxString filter_;
  wxButton* filterButton_ = nullptr;
  wxButton* refreshButton_ = nullptr;
};

}  // namespace cv
