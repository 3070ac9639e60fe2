/*
 * Fills a table with the accounts the server returns and sums up the result on the status line.
 * The constructor adds the buttons, finishes the layout and then loads the first list. Both
 * buttons end in Reload, which sends the current filter_ with each request; AskFilter changes that
 * filter first, so a later refresh keeps it.
 */
#include "ui/accounts_dialog.h"

#include <wx/button.h>
#include <wx/listctrl.h>

#include <string>

#include "client/server_client.h"
#include "ui/text_prompt.h"
#include "ui/utf8_text.h"

namespace cv {

AccountsDialog::AccountsDialog(wxWindow* parent, ServerClient& client)
    : ListDialog(parent, "Accounts", "&Accounts:", {"Account", "Email", "Verified", "Banned", "Role"}),
      client_(client) {
  filterButton_ = AddButton("&Filter by name...");
  refreshButton_ = AddButton("&Refresh");
  filterButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { AskFilter(); });
  refreshButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Reload(); });
  FinishLayout();
  Reload();
}

void AccountsDialog::Reload() {
  // Cleared before the request, so a failure leaves an empty table under its message rather than
  // old rows that look current.
  reportList_->DeleteAllItems();
  const ServerReply reply = client_.ListAccountsReply(std::string(filter_.utf8_str()));
  if (!reply.ok()) {
    SetStatus(Utf8(ReplyStatusText(reply, "the server refused that", "Could not reach the server.")));
    return;
  }
  long rows = 0;
  for (const Json& account : JsonArrayMember(reply.body, "accounts")) {
    const std::string email = JsonMember<std::string>(account, "email", "");
    wxString banned = "no";
    if (JsonMember<bool>(account, "banned", false)) {
      const std::string reason = JsonMember<std::string>(account, "ban_reason", "");
      // A ban with the reason "spam" reads "yes (spam)".
      banned = "yes (" + (reason.empty() ? wxString("no reason recorded") : Utf8(reason)) + ")";
    }
    // The administrator flag is tested first, so an account with both flags shows as
    // "administrator".
    const wxString role = JsonMember<bool>(account, "is_admin", false) ? "administrator"
                          : JsonMember<bool>(account, "is_dev", false) ? "developer"
                                                                       : "player";
    // The column numbers here and below follow the order of the headings given in the constructor.
    // InsertItem returns the index the row really got, and the other cells are set through that.
    const long row = reportList_->InsertItem(rows, Utf8(JsonMember<std::string>(account, "username", "")));
    reportList_->SetItem(row, 1, email.empty() ? wxString("none on file") : Utf8(email));
    reportList_->SetItem(row, 2, JsonMember<bool>(account, "email_verified", false) ? "yes" : "no");
    reportList_->SetItem(row, 3, banned);
    reportList_->SetItem(row, 4, role);
    ++rows;
  }
  if (rows == 0) {
    SetStatus(filter_.empty() ? "No accounts." : "No account matches that.");
    return;
  }
  // Three rows under the filter "ann" give "3 accounts matching ann, newest first."
  wxString status = wxString::Format("%ld", rows) + (rows == 1 ? " account" : " accounts");
  if (!filter_.empty()) status += " matching " + filter_;
  SetStatus(status + ", newest first.");
}

void AccountsDialog::AskFilter() {
  std::optional<wxString> filter =
      AskText(this, "Show only accounts whose name contains:", "Filter", BlankEntry::Kept, filter_);
  // No value means the prompt was cancelled. An empty text is a value, since blank entries are
  // kept, and so goes on to clear the filter.
  if (!filter) return;
  filter_ = *filter;
  Reload();
}

}  // namespace cv
