#include "ui/notification_body.h"

namespace cv {

// Toast notifications take their texts as plain text.
wxString NotificationBodyText(const wxString& text) { return text; }

}  // namespace cv
