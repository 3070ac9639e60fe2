#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cv::platform {

// The hand-over between two starts of one program in one desktop session: the
// first publishes its main window under a name, a later start asks that name
// to bring the window forward and then ends. It goes through the session's
// message bus rather than the window system, so it works the same under X11
// and Wayland, and for a hidden window too.
//
// `name` must be a well-known bus name ("org.example.App", elements of
// letters, digits and "_", none starting with a digit); other names are
// refused (nothing is published, nothing is asked).

// Holds the name for as long as it exists; dropping it gives the name up.
class PublishedWindow {
 public:
  // Claims `name` for this process. `show` runs each time a later start asks,
  // on the thread that iterates GLib's default main context (the GUI thread
  // of a GTK program), after that start has had its answer. Nothing when the
  // bus cannot be reached or another process holds the name already. Call
  // and destroy on that same thread.
  static std::unique_ptr<PublishedWindow> Publish(const std::string& name, std::function<void()> show);
  ~PublishedWindow();

  PublishedWindow(const PublishedWindow&) = delete;
  PublishedWindow& operator=(const PublishedWindow&) = delete;

  struct State;

 private:
  explicit PublishedWindow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Asks the process holding `name` to bring its window forward. True when the
// request reached it: it answered, or it holds the name but is busy (no
// answer within a few seconds; its `show` runs once its event loop turns
// again). False when nobody holds the name or the bus cannot be reached.
// Blocks for at most a few seconds; any thread.
bool AskPublishedWindowForward(const std::string& name);

}  // namespace cv::platform
