#include "ui/list_box_style.h"

#include <gtk/gtk.h>
#include <wx/listbox.h>

namespace cv {
namespace {

constexpr char kPlainHeaderClass[] = "cv-plain-header";

// One style sheet for the whole screen, added the first time a list asks:
// it reaches only tables that carry the class.
void AddPlainHeaderStyle() {
  static bool added = false;
  if (added) return;
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, "treeview.cv-plain-header header button { font-weight: inherit; }",
                                      -1, nullptr)) {
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    added = true;
  }
  g_object_unref(css);  // the screen holds its own reference
}

}  // namespace

void KeepHiddenHeaderPlain(wxListBox& list) {
  if (list.m_treeview == nullptr) return;
  AddPlainHeaderStyle();
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(list.m_treeview)), kPlainHeaderClass);
}

}  // namespace cv
