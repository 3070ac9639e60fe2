#include "platform/window_activation.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <vector>

namespace cv::platform {
namespace {

constexpr char kShowRequestAtom[] = "_CV_LAUNCHER_SHOW_REQUEST";

// Owns one connection to the X server for the duration of a hand-over.
class Display_ {
 public:
  Display_() : display_(XOpenDisplay(nullptr)) {}
  ~Display_() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display_(const Display_&) = delete;
  Display_& operator=(const Display_&) = delete;
  ::Display* get() const { return display_; }

 private:
  ::Display* display_;
};

// The raw items of a window property, empty when it is missing or has
// another type or format.
template <typename Item>
std::vector<Item> ReadProperty(::Display* d, Window w, Atom property, Atom type, int format) {
  std::vector<Item> items;
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 20, False, type, &actualType, &actualFormat, &count, &after,
                         &data) != Success) {
    return items;
  }
  if (data != nullptr && actualType == type && actualFormat == format) {
    // Format-32 items arrive as longs whatever the architecture.
    if constexpr (sizeof(Item) == 1) {
      items.assign(data, data + count);
    } else {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) items.push_back(static_cast<Item>(longs[i]));
    }
  }
  if (data != nullptr) XFree(data);
  return items;
}

std::string WindowTitle(::Display* d, Window w) {
  Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  auto bytes = ReadProperty<unsigned char>(d, w, netWmName, utf8, 8);
  if (!bytes.empty()) return std::string(bytes.begin(), bytes.end());
  char* name = nullptr;
  std::string title;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// Swallows errors about windows that vanish while they are being inspected.
int IgnoreXErrors(::Display*, XErrorEvent*) { return 0; }

// The managed client windows first (the window manager's list), then every
// other window up to two levels below the root: a window its program has
// hidden is withdrawn and so no longer in the manager's list.
std::vector<Window> CandidateWindows(::Display* d) {
  Window root = DefaultRootWindow(d);
  Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  auto windows = ReadProperty<Window>(d, root, clientList, XA_WINDOW, 32);
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) != 0 && children != nullptr) {
    for (unsigned int i = 0; i < count; ++i) {
      windows.push_back(children[i]);
      Window* grandChildren = nullptr;
      unsigned int grandCount = 0;
      if (XQueryTree(d, children[i], &rootReturn, &parent, &grandChildren, &grandCount) != 0 &&
          grandChildren != nullptr) {
        windows.insert(windows.end(), grandChildren, grandChildren + grandCount);
        XFree(grandChildren);
      }
    }
    XFree(children);
  }
  return windows;
}

bool IsManaged(::Display* d, Window w) {
  Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  for (Window c : ReadProperty<Window>(d, DefaultRootWindow(d), clientList, XA_WINDOW, 32)) {
    if (c == w) return true;
  }
  return false;
}

}  // namespace

bool ActivateWindowByTitle(const std::string& title) {
  Display_ display;
  ::Display* d = display.get();
  if (d == nullptr) return false;
  auto previousHandler = XSetErrorHandler(IgnoreXErrors);

  Window found = 0;
  for (Window w : CandidateWindows(d)) {
    if (WindowTitle(d, w) == title) {
      found = w;
      break;
    }
  }
  if (found == 0) {
    XSetErrorHandler(previousHandler);
    return false;
  }

  XWindowAttributes attributes{};
  if (XGetWindowAttributes(d, found, &attributes) != 0 && attributes.map_state == IsUnmapped &&
      !IsManaged(d, found)) {
    // Withdrawn by its program: mapping it from here would be undone by the
    // toolkit, so ask the program itself.
    long one = 1;
    XChangeProperty(d, found, XInternAtom(d, kShowRequestAtom, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&one), 1);
    XSync(d, False);
    XSetErrorHandler(previousHandler);
    return true;
  }

  // An EWMH window manager restores a minimised window when it is activated.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = found;
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: a pager-like tool acting for the user
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XRaiseWindow(d, found);
  XSync(d, False);
  XSetErrorHandler(previousHandler);
  return true;
}

bool TakeShowRequest(const std::string& title) {
  Display_ display;
  ::Display* d = display.get();
  if (d == nullptr) return false;
  auto previousHandler = XSetErrorHandler(IgnoreXErrors);
  const Atom request = XInternAtom(d, kShowRequestAtom, False);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  const unsigned long self = static_cast<unsigned long>(getpid());
  bool taken = false;
  for (Window w : CandidateWindows(d)) {
    auto pid = ReadProperty<unsigned long>(d, w, pidAtom, XA_CARDINAL, 32);
    if (pid.size() != 1 || pid[0] != self || WindowTitle(d, w) != title) continue;
    if (!ReadProperty<unsigned long>(d, w, request, XA_CARDINAL, 32).empty()) {
      XDeleteProperty(d, w, request);
      taken = true;
    }
  }
  XSync(d, False);
  XSetErrorHandler(previousHandler);
  return taken;
}

}  // namespace cv::platform
