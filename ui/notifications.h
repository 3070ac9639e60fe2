#pragma once

#include <wx/string.h>

#include "net/json_util.h"

namespace cv {

// The name an unlocked achievement is announced with: its "name", else its
// "code", else "an achievement".
wxString AnnouncedAchievementName(const Json& achievement);

// `text` (already cleaned of control characters) as the body of a desktop
// notification, so that it is shown as the very characters it holds. The
// freedesktop notification services read a body as markup (bold, links,
// images): there '&', '<' and '>' become character entities. Where the
// service takes plain text, the text is unchanged.
wxString NotificationBodyText(const wxString& text);

// Whether a message entry is an invitation: both "game" and "invite" are
// non-empty texts.
bool IsInvitationMessage(const Json& message);

}  // namespace cv
