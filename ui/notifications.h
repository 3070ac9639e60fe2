#pragma once

#include <wx/string.h>

#include "net/json_util.h"

namespace cv {

// The name an unlocked achievement is announced with: its "name", else its
// "code", else "an achievement".
wxString AnnouncedAchievementName(const Json& achievement);

// Whether a message entry is an invitation: both "game" and "invite" are
// non-empty texts.
bool IsInvitationMessage(const Json& message);

}  // namespace cv
