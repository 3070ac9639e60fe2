/*
 * Shows the Wine step's progress and failures over the main window. Both reports set the status
 * line first, because wxMessageBox returns only once it is closed.
 */
#include "ui/windows_compat_flow.h"

#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include "ui/main_frame.h"
#include "ui/utf8_text.h"

namespace cv {

void WaitWithPulsingDialog(MainFrame& frame, const std::function<bool()>& finished) {
  wxProgressDialog dialog("Play", kPreparingCompatText, 100, &frame, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  // Polls on the GUI thread: Pulse lets the dialog handle events, and the sleep keeps the loop
  // from spinning at the cost of noticing the end up to about 50 ms late. The dialog appears even
  // when the work is already finished.
  while (!finished()) {
    dialog.Pulse();
    wxMilliSleep(50);
  }
}

void ReportNoCompatLayer(MainFrame& frame, const wxString& name, const std::string& runner) {
  frame.SetStatus(name + " needs Wine, which is not installed.");
  wxString text =
      name +
      " is a Windows game. To play it here, install Wine, the compatibility layer that runs Windows "
      "games on Linux (on Debian and Ubuntu it is the package \"wine\"), then press Play again.";
  // Without a runner named in the settings there is no wrong entry to point out, so this paragraph
  // is left out.
  if (!runner.empty()) {
    text += "\n\nThe launcher's settings name \"" + Utf8(runner) +
            "\" as the Wine program, and it was not found.";
  }
  wxMessageBox(text, "Play", wxOK | wxICON_WARNING, &frame);
}

void ReportCompatPrepareFailure(MainFrame& frame, const wxString& name, const std::string& reason) {
  frame.SetStatus("Could not prepare Windows compatibility.");
  wxMessageBox("Wine could not prepare Windows compatibility for the first start of " + name + ".\n\n" +
                   Utf8(reason) + "\n\nTry again; if this keeps happening, that text is what to report.",
               "Play", wxOK | wxICON_ERROR, &frame);
}

}  // namespace cv
