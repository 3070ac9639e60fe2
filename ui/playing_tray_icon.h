#pragma once

#include <wx/taskbar.h>

#include <functional>

#include "ui/command_ids.h"

class wxMenu;

namespace cv {

// The notification-area icon that stands in for the main window while a game
// runs. A double-click and its one menu item both run the show action given at
// construction. GUI thread only; the owner removes and destroys it (deferred,
// since the show action may run inside the icon's own event handler).
class PlayingTrayIcon : public wxTaskBarIcon {
 public:
  explicit PlayingTrayIcon(std::function<void()> showAction);
  ~PlayingTrayIcon() override;

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  std::function<void()> showAction_;
};

}  // namespace cv
