#include "platform/window_handover.h"

#include <utility>

namespace cv::platform {

// Windows has no session bus, and needs none: a later start finds the main
// window by its title (ActivateWindowByTitle), whether it is hidden or not.
// Nothing is published here, so a later start always falls back to that.

struct PublishedWindow::State {};

PublishedWindow::PublishedWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

PublishedWindow::~PublishedWindow() = default;

std::unique_ptr<PublishedWindow> PublishedWindow::Publish(const std::string&, std::function<void()>) {
  return nullptr;
}

bool AskPublishedWindowForward(const std::string&) { return false; }

}  // namespace cv::platform
