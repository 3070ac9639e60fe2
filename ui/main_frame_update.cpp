// The main window's launcher-update commands; the check itself is
// ui/self_update.h's, its rules install/launcher_update.h's.

#include "install/launcher_update.h"
#include "storage/settings.h"
#include "ui/main_frame.h"
#include "ui/self_update.h"

namespace cv {

void MainFrame::CheckForLauncherUpdate(bool interactive) {
  if (interactive) {
    // This check supersedes a quiet one still waiting for the server, which
    // would otherwise ask the same question a second time.
    if (quietUpdateCheck_ && !quietUpdateCheck_->Done()) quietUpdateCheck_.reset();
    CheckForLauncherUpdateAt(*this, GamesUrl(), true);
    return;
  }
  quietUpdateCheck_.reset();
  quietUpdateCheck_ = std::make_shared<QuietUpdateCheck>(*this, GamesUrl());
}

bool MainFrame::QuietUpdateCheckDone() const { return !quietUpdateCheck_ || quietUpdateCheck_->Done(); }

bool MainFrame::IsPerUserInstall() { return cv::IsPerUserInstall(); }

}  // namespace cv
