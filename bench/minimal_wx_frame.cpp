// Baseline for the start-up benchmark: the smallest wx program that opens one
// frame, run side by side with the launcher.
#include <wx/wx.h>

class MinimalFrameApp : public wxApp {
 public:
  bool OnInit() override {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Minimal wx frame");
    frame->Show();
    return true;
  }
};

wxIMPLEMENT_APP(MinimalFrameApp);
