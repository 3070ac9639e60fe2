#pragma once

#include <wx/app.h>

#include <memory>

class wxSingleInstanceChecker;

namespace cv {

// The application object. OnInit runs the whole start-up on the GUI thread
// before the event loop: single-instance check, connection to the account
// server, sign-in, e-mail verification, the local game-communication service
// and the main window. Every failure ends start-up after at most one message.
class LauncherApp : public wxApp {
 public:
  LauncherApp();
  ~LauncherApp() override;

  // False ends the process without entering the event loop. Each call stores
  // a new single-instance checker, deleting the previous one.
  bool OnInit() override;
  // Stops other threads' posting to the application (a game ending, a game
  // signing in) for good, then runs the toolkit's own clean-up; the
  // destructor stops it as well, for an application never cleaned up.
  void CleanUp() override;

 private:
  std::unique_ptr<wxSingleInstanceChecker> instanceChecker_;  // may be null
};

// Process entry: the toolkit's assertions are ignored and its log keeps only
// informational and more severe messages; then the toolkit's entry point runs
// a LauncherApp.
int RunLauncher(int argc, char** argv);

}  // namespace cv
