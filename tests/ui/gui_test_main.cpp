// GoogleTest entry for the GUI tests: a LauncherApp as the toolkit's
// application object (its OnInit is run by the tests themselves), an active
// event loop that the tests pump, and a modal-dialog hook that turns any
// dialog shown outside a wxTEST_DIALOG block into a failure instead of
// waiting for a person.
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <gtest/gtest.h>

#include "app/launcher_app.h"
#include "gui_test_support.h"

namespace {

class UnexpectedDialogHook : public wxModalDialogHook {
 protected:
  int Enter(wxDialog* dialog) override {
    std::string text = cvtest::Utf8(dialog->GetTitle());
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
      text = cvtest::Utf8(box->GetCaption()) + ": " + cvtest::Utf8(box->GetMessage());
    }
    ADD_FAILURE() << "unexpected dialog: " << text;
    return wxID_CANCEL;
  }
  void Exit(wxDialog*) override {}
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  wxLog::SetLogLevel(5);
  // A failed toolkit assertion fails the test instead of opening a dialog.
  wxSetAssertHandler(
      [](const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
        ADD_FAILURE() << "toolkit assertion " << cvtest::Utf8(cond) << " (" << cvtest::Utf8(msg) << ") in "
                      << cvtest::Utf8(func) << " at " << cvtest::Utf8(file) << ":" << line;
      });
  wxApp::SetInstance(new cv::LauncherApp());
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "the toolkit could not start (no X display?)\n");
    return 1;
  }
  int rc = 1;
  {
    wxGUIEventLoop loop;
    wxEventLoopBase::SetActive(&loop);
    UnexpectedDialogHook hook;
    hook.Register();
    rc = RUN_ALL_TESTS();
    cvtest::CloseAllWindows();
    wxEventLoopBase::SetActive(nullptr);
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  return rc;
}
