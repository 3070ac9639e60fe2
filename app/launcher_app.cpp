#include "app/launcher_app.h"

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/snglinst.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/desktop_identity.h"
#include "app/email_verification.h"
#include "app/login_dialog.h"
#include "client/server_client.h"
#include "ipc/local_ipc_server.h"
#include "net/framed_connection.h"
#include "platform/peer_identity.h"
#include "platform/window_activation.h"
#include "platform/window_handover.h"
#include "storage/settings.h"
#include "storage/user_files.h"
#include "ui/list_box_style.h"
#include "ui/main_frame.h"
#include "ui/play_flow.h"

namespace cv {
namespace {

void Inform(const wxString& text, const wxString& title) {
  wxMessageBox(text, title, wxOK | wxICON_INFORMATION);
}
void Warn(const wxString& text, const wxString& title) { wxMessageBox(text, title, wxOK | wxICON_WARNING); }
void Fail(const wxString& text, const wxString& title) { wxMessageBox(text, title, wxOK | wxICON_ERROR); }

// What start-up learns before the first dialog: whether the account server
// was reached, and the saved sign-in with the outcome of trying it.
struct AccountStart {
  bool connected = false;
  std::optional<std::string> savedUserName;  // when a saved sign-in was found
  LoginResult savedLogin;                    // its sign-in, when connected
};

// Builds and throws away a hidden window holding the kinds of controls the
// first windows use, so that the toolkit loads its theme, its fonts and the
// window manager's decoration sizes now rather than when the first real
// window is built. The window is never shown.
void PrepareToolkit() {
  auto* frame = new wxFrame(nullptr, wxID_ANY, wxString());
  auto* panel = new wxPanel(frame);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(panel, wxID_ANY, "Signed in as"));
  auto* list = new wxListBox(panel, wxID_ANY);
  KeepHiddenHeaderPlain(*list);
  column->Add(list);
  column->Add(new wxButton(panel, wxID_ANY, "&Install"));
  panel->SetSizer(column);
  column->GetMinSize();
  // Never shown and no event of it is pending: it may go at once.
  delete frame;
}

// The account-server connection (TCP and TLS) runs on a thread of its own
// while the GUI thread reads the saved sign-in from the keyring and then
// prepares the toolkit; the saved sign-in is tried on that thread as soon as
// both the connection and the sign-in are there. Nothing of this shows: the
// caller reports the outcome in the usual order. The saved sign-in is not
// deleted here.
AccountStart ReachAccountServer(const std::shared_ptr<ServerClient>& client, const std::string& host,
                                std::uint16_t port) {
  AccountStart start;
  if (!NetworkStartup()) return start;
  std::promise<std::optional<std::pair<std::string, std::string>>> savedPromise;
  std::future<std::optional<std::pair<std::string, std::string>>> savedFuture = savedPromise.get_future();
  std::thread connection([&] {
    start.connected = client->Connect(host, port);
    const std::optional<std::pair<std::string, std::string>> saved = savedFuture.get();
    if (saved) {
      start.savedUserName = saved->first;
      if (start.connected) start.savedLogin = client->Login(saved->first, saved->second);
    }
  });
  savedPromise.set_value(LoadSavedSignIn());
  PrepareToolkit();
  connection.join();
  return start;
}

// Why the local service could not listen. When another user's program holds
// the port, games would talk to that program: say whose it is.
wxString LocalServiceFailureText() {
  wxString text =
      "Could not start the local game-communication service on port 30001.\n\nAnother copy of the launcher "
      "may "
      "already be running.";
  const std::optional<platform::PortHolder> holder = platform::FindPortHolder(LocalIpcServer::kDefaultPort);
  if (!holder || holder->sameUser) return text;
  std::string user = holder->userName.empty() ? "user id " + std::to_string(holder->uid) : holder->userName;
  std::string sentence = "Port 30001 is held by a program of another user, " + user;
  if (!holder->program.empty()) {
    sentence += " (" + holder->program + ", process " + std::to_string(holder->pid) + ")";
  }
  sentence += ". Games would talk to that program instead of this launcher.";
  return text + "\n\n" + wxString::FromUTF8(sentence);
}

}  // namespace

LauncherApp::LauncherApp() = default;
// Game watcher and local-service threads post to the application object;
// they must stop before any of it goes: the toolkit's clean-up already takes
// apart what a post uses, before the object itself is destroyed.
LauncherApp::~LauncherApp() { StopPostingToGuiThread(); }

void LauncherApp::CleanUp() {
  StopPostingToGuiThread();
  wxApp::CleanUp();
}

bool LauncherApp::OnInit() {
  auto checker = std::make_unique<wxSingleInstanceChecker>();
  checker->Create("CorvessaVevururovazLauncher-" + wxGetUserId());
  instanceChecker_ = std::move(checker);
  if (instanceChecker_->IsAnotherRunning()) {
    // The session bus reaches the other's main window under X11 and Wayland
    // alike; the window system is asked when that bus is out of reach.
    if (!platform::AskPublishedWindowForward(MainWindowBusName()) &&
        !platform::ActivateWindowByTitle(kMainWindowTitle)) {
      Inform(
          "The Corvessa Vevururovaz Launcher is already running.\n\nLook for it on the taskbar -- it may be "
          "signing "
          "in, or minimized.",
          "Already running");
    }
    return false;
  }

  SetAppDisplayName(kMainWindowTitle);
  RegisterDesktopIdentity();

  const std::string host = ServerHost();
  const std::uint16_t port = ServerPort();

  auto client = std::make_shared<ServerClient>();
  AccountStart start = ReachAccountServer(client, host, port);
  if (!start.connected) {
    Fail("Could not reach the Corvessa Vevururovaz server at " + wxString::FromUTF8(host) + ":" +
             wxString::Format("%u", static_cast<unsigned>(port)) +
             ".\n\nCheck your internet connection, or the server_host setting in launcher.cfg.",
         "Connection error");
    return false;
  }

  bool signedIn = false;
  wxString userName;
  wxString email;
  bool emailVerified = false;
  std::optional<wxString> rememberedName;
  if (start.savedUserName) {
    rememberedName = wxString::FromUTF8(*start.savedUserName);
    const LoginResult& result = start.savedLogin;
    if (result.ok) {
      signedIn = true;
      userName = *rememberedName;
      email = wxString::FromUTF8(result.email);
      emailVerified = result.emailVerified;
    } else if (result.refused) {
      // Only a refusal says the saved password is wrong; without a reply the
      // same sign-in may work next time.
      DeleteSavedSignIn();
    }
  }

  while (!signedIn) {
    auto* dialog = new LoginDialog(nullptr);
    if (rememberedName) dialog->PresetUserName(*rememberedName);
    const int choice = dialog->ShowModal();
    if (choice != wxID_OK && choice != kCreateAccountId) {
      dialog->Destroy();
      return false;
    }
    const wxString name = dialog->UserName();
    const wxString password = dialog->Password();
    if (name.empty() || password.empty()) {
      Warn("Enter both a username and a password.", "Sign in");
      dialog->Destroy();
      continue;
    }
    const std::string nameUtf8(name.utf8_str());
    const std::string passwordUtf8(password.utf8_str());
    const bool creating = choice == kCreateAccountId;
    LoginResult result = creating ? client->CreateAccount(nameUtf8, passwordUtf8,
                                                          std::string(dialog->EmailAddress().utf8_str()))
                                  : client->Login(nameUtf8, passwordUtf8);
    if (result.ok) {
      signedIn = true;
      userName = name;
      email = wxString::FromUTF8(result.email);
      emailVerified = result.emailVerified;
      if (dialog->RememberMe()) {
        if (!SaveSignIn(nameUtf8, passwordUtf8)) {
          Warn(
              "Signed in, but your password could not be saved on this computer. You will be asked for it "
              "again "
              "next time.",
              "Remember me");
        }
      } else {
        DeleteSavedSignIn();
      }
    } else {
      Fail(wxString::FromUTF8(result.error), creating ? "Could not create that account" : "Sign in failed");
    }
    dialog->Destroy();
  }

  if (!VerifyEmailGate(*client, userName, email, emailVerified)) {
    Inform(
        "Your email address has not been verified, so the launcher cannot continue.\n\nStart it again when "
        "you "
        "have the code.",
        "Verification needed");
    return false;
  }

  auto service = std::make_shared<LocalIpcServer>();
  service->SetSignedIn(true);
  service->SetRequestGameCheck(MakeRequestGameCheck(client));
  if (!service->Start(client)) {
    Fail(LocalServiceFailureText(), "Startup error");
    return false;
  }

  auto* frame = new MainFrame(client, service, userName);
  // The launcher ends with its main window, even while a notification or a
  // notification-area icon still has a hidden window of its own (on Windows
  // such a window otherwise keeps the event loop running).
  frame->Bind(wxEVT_DESTROY, [frame](wxWindowDestroyEvent& event) {
    if (event.GetEventObject() == frame) wxTheApp->ExitMainLoop();
    event.Skip();
  });
  frame->Show();
  return true;
}

int RunLauncher(int argc, char** argv) {
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(5);
  wxApp::SetInstance(new LauncherApp());
  return wxEntry(argc, argv);
}

}  // namespace cv
