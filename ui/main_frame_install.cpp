/*
 * Installs one game build and tells the user how it went. InstallGame converts the catalogue entry
 * and the build reply into records, hands them to InstallBuild with two progress callbacks, then
 * turns the outcome into a refreshed games list or a message. The callbacks share one progress
 * dialog, held in a local variable they capture by reference, so they must not be called after
 * InstallGame returns.
 */
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <memory>
#include <string>

#include "install/game_records.h"
#include "install/install_flow.h"
#include "ui/main_frame.h"
#include "ui/status_text.h"
#include "ui/utf8_text.h"

namespace cv {

bool MainFrame::InstallGame(const Json& entry, const Json& buildInfo) {
  const GameEntry game = ReadGameEntry(entry);
  const BuildInfo build = ReadBuildInfo(buildInfo);
  const wxString slug = Utf8(game.slug);
  const wxString name = Utf8(game.name);

  // Opened when the download starts, closed once every file is in.
  std::unique_ptr<wxProgressDialog> dialog;
  InstallProgress progress;
  // Downloading creates the dialog, and the two stages after it use the pointer unchecked, so it
  // has to be reported before them.
  progress.stage = [&](InstallStage stage) {
    switch (stage) {
      case InstallStage::Downloading:
        // The range of 100 lets the download callback pass whole percentages. There is no abort
        // flag, so the dialog offers no cancel button and Update's result can be ignored.
        dialog = std::make_unique<wxProgressDialog>("Installing", "Downloading " + slug, 100, this,
                                                    wxPD_APP_MODAL | wxPD_AUTO_HIDE);
        break;
      case InstallStage::Verifying:
        dialog->Pulse("Verifying " + slug);
        break;
      case InstallStage::Extracting:
        dialog->Pulse("Extracting " + slug);
        break;
      case InstallStage::Finishing:
        dialog.reset();
        break;
    }
  };
  // The toolkit's dialog finishes (and hides itself) when it reaches its
  // maximum; the verifying and extracting stages still follow, so a finished
  // download shows as 99 until then.
  progress.download = [&dialog](double fraction) {
    // The cast drops the decimals: 0.426 gives 42, while 1.0 gives 100 and is held at 99. The
    // empty text passed to Update keeps the "Downloading" message.
    int value = static_cast<int>(fraction * 100);
    if (value < 0) value = 0;
    if (value > 99) value = 99;
    if (dialog) dialog->Update(value, wxString());
  };

  const InstallOutcome outcome = InstallBuild(game, build, progress);
  // The empty test comes first because an absent failure must not be dereferenced.
  if (!outcome.failure || *outcome.failure == InstallFailure::Mark) {
    // A mark that cannot be written is not reported: the files are in.
    RefreshGames();
    return true;
  }
  switch (*outcome.failure) {
    case InstallFailure::UnusableSlug: {
      const wxString text =
          "The game " + slug + " cannot be installed: its name is not usable as a folder name.";
      SetStatus(text);
      wxMessageBox(text, "Install", wxOK | wxICON_ERROR, this);
      break;
    }
    case InstallFailure::InUse:
      SetStatus(name + " is running; close it first.");
      wxMessageBox(name + " is still running, so its files cannot be replaced.\n\nClose it and try again.",
                   "Install", wxOK | wxICON_WARNING, this);
      break;
    case InstallFailure::Download:
      // The dialog is hidden first so that it doesn't stay up with the error box; the unique_ptr
      // destroys it on return. The status line takes the first line of the detail, the box all of
      // it.
      dialog->Hide();
      SetStatus("Download failed: " + Utf8(FirstLine(outcome.detail)));
      wxMessageBox("Downloading " + slug + " failed.\n\n" + Utf8(outcome.detail) +
                       "\n\nIf this keeps happening, that text is what to report.",
                   "Install", wxOK | wxICON_ERROR, this);
      break;
    case InstallFailure::Checksum:
      // The progress dialog stays up behind the message.
      SetStatus("The download did not match its checksum and was discarded.");
      wxMessageBox(
          "The downloaded file did not match the checksum the server published, so it was discarded rather "
          "than "
          "installed.\n\nTry installing again.",
          "Install", wxOK | wxICON_ERROR, this);
      break;
    case InstallFailure::Extract:
      dialog->Hide();
      SetStatus("Extraction failed: " + Utf8(FirstLine(outcome.detail)));
      wxMessageBox("Unpacking " + slug + " failed.\n\n" + Utf8(outcome.detail), "Install",
                   wxOK | wxICON_ERROR, this);
      break;
    case InstallFailure::Mark:
      break;
  }
  // LaunchGame relies on false meaning that the user has been told: its UpdateFailed case adds no
  // message.
  return false;
}

}  // namespace cv
