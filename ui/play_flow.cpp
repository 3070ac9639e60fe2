#include "ui/play_flow.h"

#include <wx/app.h>

#include <mutex>
#include <utility>

#include "play/game_update_check.h"
#include "play/play_session.h"
#include "ui/main_frame.h"

namespace cv {
namespace {

// Whether other threads may still post to the application object; closed
// for good by StopPostingToGuiThread. A post holds the lock from its look at
// the application to the end of its CallAfter, so the application's
// destruction can never begin in between.
std::mutex g_postingLock;
bool g_postingOpen = true;  // guarded by g_postingLock

// Posts `work` to the GUI thread for the live main window; dropped when the
// application is being destroyed or gone, or the window is gone by the time
// it runs. Any thread.
template <typename Work>
void PostToMainFrame(Work work) {
  std::lock_guard<std::mutex> hold(g_postingLock);
  if (!g_postingOpen || wxTheApp == nullptr) return;
  wxTheApp->CallAfter([work]() {
    if (MainFrame* frame = LiveMainFrame()) work(*frame);
  });
}

}  // namespace

void StopPostingToGuiThread() {
  std::lock_guard<std::mutex> hold(g_postingLock);
  g_postingOpen = false;
}

void PostReturnFromPlaying() {
  PostToMainFrame([](MainFrame& frame) { frame.ReturnFromPlaying(); });
}

std::function<void()> MakeGameEndedCallback(std::weak_ptr<LocalIpcServer> service, std::string token) {
  return MakeTokenRemovingCallback(std::move(service), std::move(token), PostReturnFromPlaying);
}

std::function<std::string(const std::string&)> MakeRequestGameCheck(std::shared_ptr<ServerClient> client) {
  return MakeUpdateRefusingCheck(std::move(client), [](const std::string& slug) {
    PostToMainFrame([slug](MainFrame& frame) { frame.RestartForUpdate(slug); });
  });
}

}  // namespace cv
