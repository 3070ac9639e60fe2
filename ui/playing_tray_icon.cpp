/*
 * Binds both of the icon's events to the stored callable, which must not be empty because calling
 * an empty one throws.
 */
#include "ui/playing_tray_icon.h"

#include <wx/menu.h>

#include <utility>

namespace cv {

PlayingTrayIcon::PlayingTrayIcon(std::function<void()> showAction) : showAction_(std::move(showAction)) {
  Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { showAction_(); });
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { showAction_(); }, kShowLauncherId);
}

PlayingTrayIcon::~PlayingTrayIcon() = default;

// wxTaskBarIcon deletes the returned menu after showing it, so each call must allocate a new one.
wxMenu* PlayingTrayIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  menu->Append(kShowLauncherId, "&Show launcher", wxString());
  return menu;
}

}  // namespace cv
