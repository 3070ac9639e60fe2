#include "app/desktop_identity.h"

namespace cv {

void RegisterDesktopIdentity() {}

}  // namespace cv
