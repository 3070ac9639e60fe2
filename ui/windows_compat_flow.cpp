#include "ui/windows_compat_flow.h"

#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include <atomic>
#include <memory>
#include <thread>

#include "storage/settings.h"
#include "storage/user_files.h"
#include "ui/main_frame.h"
#include "ui/utf8_text.h"

namespace cv {

CompatSettings PlayerCompatSettings() {
  CompatSettings compat;
  compat.runner = WineProgram();
  const std::filesystem::path data = LauncherDataFolder();
  if (!data.empty()) compat.prefix = (data / "wine-prefix").string();
  return compat;
}

bool ReadyToStart(MainFrame& frame, const wxString& name, const std::string& program, const CompatSettings& compat) {
  switch (CheckGameStart(program, compat)) {
    case GameStartNeed::kNothing:
      return true;
    case GameStartNeed::kNoCompatLayer: {
      frame.SetStatus(name + " needs Wine, which is not installed.");
      wxString text = name +
                      " is a Windows game. To play it here, install Wine, the compatibility layer that runs Windows "
                      "games on Linux (on Debian and Ubuntu it is the package \"wine\"), then press Play again.";
      if (!compat.runner.empty()) {
        text += "\n\nThe launcher's settings name \"" + Utf8(compat.runner) +
                "\" as the Wine program, and it was not found.";
      }
      wxMessageBox(text, "Play", wxOK | wxICON_WARNING, &frame);
      return false;
    }
    case GameStartNeed::kFirstUse:
      break;
  }

  const wxString preparing = "Preparing Windows compatibility for the first start...";
  frame.SetStatus(preparing);
  // Wine takes several seconds to make the prefix. It runs on a thread of its
  // own while this one keeps pulsing the dialog, so the window repaints and
  // never looks hung; the dialog is application-modal, so nothing else can be
  // started meanwhile.
  struct Outcome {
    std::atomic<bool> done{false};
    bool ok = false;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread worker([outcome, compat] {
    outcome->ok = PrepareCompatLayer(compat, &outcome->error);
    outcome->done.store(true);
  });
  {
    wxProgressDialog dialog("Play", preparing, 100, &frame, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    while (!outcome->done.load()) {
      dialog.Pulse();
      wxMilliSleep(50);
    }
  }
  worker.join();
  if (outcome->ok) return true;
  frame.SetStatus("Could not prepare Windows compatibility.");
  wxMessageBox("Wine could not prepare Windows compatibility for the first start of " + name + ".\n\n" +
                   Utf8(outcome->error) + "\n\nTry again; if this keeps happening, that text is what to report.",
               "Play", wxOK | wxICON_ERROR, &frame);
  return false;
}

}  // namespace cv
