#include <wx/wx.h>

// Placeholder application until start-up is built.
class PlaceholderApp : public wxApp {
 public:
  bool OnInit() override {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Corvessa Vevururovaz Launcher");
    frame->Show();
    return true;
  }
};

wxIMPLEMENT_APP(PlaceholderApp);
