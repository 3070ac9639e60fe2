#include "app/desktop_identity.h"

#include <wx/notifmsg.h>

#include <windows.h>

#include <shobjidl.h>

namespace cv {

void RegisterDesktopIdentity() {
  ::SetCurrentProcessExplicitAppUserModelID(L"CorvessaVevururovaz.Launcher");
  // The shortcut is the one the installer puts into the Start menu.
  wxNotificationMessage::MSWUseToasts("Corvessa Vevururovaz\\Corvessa Vevururovaz Launcher.lnk",
                                      "CorvessaVevururovaz.Launcher");
}

}  // namespace cv
