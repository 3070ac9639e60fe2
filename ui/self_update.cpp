/*
 * Carries a launcher update from the version check to the installer's start. Both ways in end in
 * OfferLauncherUpdate: CheckForLauncherUpdateAt fetches the version file in place and goes
 * straight on, while QuietUpdateCheck fetches through LauncherVersionFetch and posts the rest to
 * the GUI thread. The quiet check and its posted continuation share a small state object, which
 * tells the continuation whether the window may still be used and tells Done whether it has
 * finished.
 */
#include "ui/self_update.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <memory>
#include <optional>
#include <utility>

#include "install/launcher_update.h"
#include "ui/main_frame.h"
#include "ui/status_text.h"
#include "ui/utf8_text.h"

namespace cv {
namespace {

constexpr char kUpdateTitle[] = "Launcher update";

// The rest of the check once the version file has been fetched: the verdict's
// status line, the question, the installer download and its hand-over. GUI
// thread.
void OfferLauncherUpdate(MainFrame& frame, const std::string& baseUrl, bool interactive,
                         const FetchedLauncherVersion& fetched) {
  const wxString version = Utf8(fetched.published.version);
  // Offered alone goes on to the question; the other verdicts return, and in a quiet check they
  // show nothing.
  switch (JudgeLauncherVersion(fetched, baseUrl)) {
    case LauncherVersionVerdict::NotFetched:
      if (interactive)
        frame.SetStatus("Could not check for a launcher update: " + Utf8(FirstLine(fetched.error)));
      return;
    case LauncherVersionVerdict::Unreadable:
      if (interactive) frame.SetStatus("Could not read the launcher version.");
      return;
    case LauncherVersionVerdict::UpToDate:
      if (interactive) frame.SetStatus("The launcher is up to date (" + version + ").");
      return;
    case LauncherVersionVerdict::Unverifiable:
      if (interactive)
        frame.SetStatus(
            "Launcher " + version +
            " is available, but it is published over plain HTTP without a checksum, so it cannot be "
            "verified and is not offered.");
      return;
    case LauncherVersionVerdict::Offered:
      break;
  }

  const wxString question = "Launcher " + version + " is available; this is " + kLauncherVersion + ".\n\n" +
                            "The update downloads and runs its installer, which closes this launcher.\n" +
                            "Any game already running keeps running.\n\nUpdate now?";
  if (wxMessageBox(question, kUpdateTitle, wxYES_NO | wxICON_QUESTION, &frame) != wxYES) return;

  // Stays empty until the downloading callback runs, so the two later callbacks test it before
  // use.
  std::optional<wxProgressDialog> progressDialog;
  LauncherUpdateProgress progress;
  progress.downloading = [&] {
    progressDialog.emplace(kUpdateTitle, "Downloading...", 100, &frame, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  };
  progress.download = [&](double fraction) {
    // The fraction becomes a whole percentage, cut off rather than rounded: 0.426 gives 42. The
    // empty text keeps the current message.
    if (progressDialog) progressDialog->Update(static_cast<int>(fraction * 100), wxString());
  };
  progress.downloaded = [&] {
    if (progressDialog) progressDialog->Hide();
  };
  // The callbacks refer to this function's locals, so they must not be called after it returns.
  const LauncherUpdateOutcome outcome = StartLauncherInstaller(baseUrl, fetched.published.checksum, progress);
  if (!outcome.failure) {
    frame.Close(false);
    return;
  }
  switch (*outcome.failure) {
    case LauncherUpdateFailure::Download:
      wxMessageBox("The update could not be downloaded.\n\n" + Utf8(outcome.detail), kUpdateTitle,
                   wxOK | wxICON_ERROR, &frame);
      break;
    case LauncherUpdateFailure::Checksum:
      wxMessageBox("The downloaded update did not match its checksum, so it was not run.", kUpdateTitle,
                   wxOK | wxICON_ERROR, &frame);
      break;
    case LauncherUpdateFailure::Start:
      wxMessageBox("The update's installer could not be started, so the launcher was not updated.\n\n" +
                       Utf8(outcome.detail),
                   kUpdateTitle, wxOK | wxICON_ERROR, &frame);
      break;
  }
}

}  // namespace

void CheckForLauncherUpdateAt(MainFrame& frame, const std::string& baseUrl, bool interactive) {
  OfferLauncherUpdate(frame, baseUrl, interactive, FetchPublishedLauncherVersion(baseUrl));
}

// Owned jointly by the check and the fetch callback, so a continuation still queued after the
// check's destruction reads valid memory.
struct QuietUpdateCheck::Shared {
  MainFrame* frame = nullptr;  // GUI thread only; cleared when the check is destroyed
  bool done = false;           // GUI thread only
};

QuietUpdateCheck::QuietUpdateCheck(MainFrame& frame, std::string baseUrl)
    : shared_(std::make_shared<Shared>()) {
  shared_->frame = &frame;
  // The callback copies the result into the posted call and leaves the frame pointer alone, as
  // only the GUI thread may read it.
  fetch_ = std::make_unique<LauncherVersionFetch>(
      baseUrl, [shared = shared_, baseUrl](const FetchedLauncherVersion& fetched) {
        if (wxTheApp == nullptr) return;
        wxTheApp->CallAfter([shared, baseUrl, fetched] {
          MainFrame* owner = shared->frame;
          if (owner == nullptr || owner->IsBeingDeleted()) return;
          OfferLauncherUpdate(*owner, baseUrl, false, fetched);
          // Set only after the dialogs have closed, so Done stays false while the question is
          // open.
          shared->done = true;
        });
      });
}

QuietUpdateCheck::~QuietUpdateCheck() {
  // Cleared before the fetch is torn down, so a continuation queued up to then or meanwhile
  // returns at its null test. Both run on the GUI thread, so no lock is needed.
  shared_->frame = nullptr;
  fetch_.reset();
}

bool QuietUpdateCheck::Done() const { return shared_->done; }

}  // namespace cv
