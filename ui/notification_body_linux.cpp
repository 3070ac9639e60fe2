/*
 * Escapes the body in a single pass into a new string, so an added '&' is not escaped again: "a<b"
 * becomes "a&lt;b".
 */
#include "ui/notification_body.h"

namespace cv {

wxString NotificationBodyText(const wxString& text) {
  wxString out;
  out.reserve(text.length());
  for (wxUniChar c : text) {
    switch (c.GetValue()) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace cv
