#pragma once

class wxListBox;

namespace cv {

// GTK builds a list box as a one-column table whose column header is hidden
// but still measured when the window is laid out; the theme sets that header
// in bold, so a bold face would be loaded, shaped and cached for the rest of
// the run for text that is never drawn. This gives the header of `list` the
// list's own weight (list_box_style_linux.cpp); nothing that shows changes.
// Nothing to do on Windows (list_box_style_win.cpp). GUI thread only.
void KeepHiddenHeaderPlain(wxListBox& list);

}  // namespace cv
