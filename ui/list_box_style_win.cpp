#include "ui/list_box_style.h"

namespace cv {

void KeepHiddenHeaderPlain(wxListBox&) {}

}  // namespace cv
