#pragma once

#include <memory>
#include <string>

namespace cv {

class LauncherVersionFetch;
class MainFrame;

// The launcher update check against the files published under `baseUrl`
// (no trailing slash), with its status lines and dialogs; the rules are
// install/launcher_update.h's. MainFrame::CheckForLauncherUpdate(true) runs
// it with GamesUrl(). GUI thread only; blocks while the version file is
// fetched; may close `frame` when the installer starts.
void CheckForLauncherUpdateAt(MainFrame& frame, const std::string& baseUrl, bool interactive);

// The quiet check that MainFrame::CheckForLauncherUpdate(false) starts while
// the window is being built: the version file is fetched on a thread of its
// own, so a slow or silent web server never holds the window back, and the
// rest of the check (a question only when an update is offered) then runs on
// the GUI thread. Made and destroyed on the GUI thread; destroying it drops a
// continuation not yet run, cancels the transfer and joins the thread, which
// takes at most about a second.
class QuietUpdateCheck {
 public:
  QuietUpdateCheck(MainFrame& frame, std::string baseUrl);
  ~QuietUpdateCheck();
  QuietUpdateCheck(const QuietUpdateCheck&) = delete;
  QuietUpdateCheck& operator=(const QuietUpdateCheck&) = delete;

  // GUI thread: the check has finished (its question, if any, answered).
  bool Done() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<LauncherVersionFetch> fetch_;
};

}  // namespace cv
