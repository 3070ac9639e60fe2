#pragma once

#include <wx/string.h>

namespace cv {

// `text` (already cleaned of control characters) as the body of a desktop
// notification, so that it is shown as the very characters it holds. The
// freedesktop notification services read a body as markup (bold, links,
// images): there '&', '<' and '>' become character entities
// (notification_body_linux.cpp). Windows toasts take plain text: there the
// text is unchanged (notification_body_win.cpp). Any thread; no state.
wxString NotificationBodyText(const wxString& text);

}  // namespace cv
