/*
 * Stands in for the person at the launcher's windows: it answers dialogs, pumps the event loop by
 * hand and gives each test its own home folder and server. A dialog opened inside a wxTEST_DIALOG
 * block goes through the hook's Enter to the expectation's OnInvoked, which checks texts, fills
 * fields, runs the optional callback and returns the id the modal call ends with. PumpEvents is
 * the single step on which PumpUntil and CloseAllWindows build. The fixture's constructor sets the
 * environment first; StartServer then starts the server and writes the settings, and
 * SignedInClient relies on that server's port.
 */
#include "gui_test_support.h"

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include "app/login_dialog.h"
#include "client/server_client.h"
#include "storage/user_files.h"

namespace cvtest {

std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }

// wxID_NONE from a modal hook tells the toolkit to go on and show the dialog, so it is replaced
// here. An expectation therefore cannot use wxID_NONE as its answer: the caller would get
// wxID_CANCEL.
int GTestModalHook::Enter(wxDialog* dialog) {
  const int result = wxTestingModalHook::Enter(dialog);
  return result == wxID_NONE ? wxID_CANCEL : result;
}

// ADD_FAILURE is not fatal, so the code under test carries on and the test still reaches its own
// cleanup.
void GTestModalHook::ReportFailure(const wxString& message) { ADD_FAILURE() << Utf8(message); }

void PumpEvents() {
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  if (loop == nullptr) return;
  // The cap of 1000 ends the step even if handlers keep producing new window events. Pending() is
  // asked first because Dispatch() would block on an empty queue.
  for (int i = 0; i < 1000 && loop->Pending(); ++i) loop->Dispatch();
  if (wxTheApp != nullptr) wxTheApp->ProcessPendingEvents();
  // Idle work comes last, so windows that the handlers above destroyed are deleted in this same
  // step.
  loop->ProcessIdle();
}

// Pumping comes before the first check, so even a zero timeout handles waiting events once.
bool PumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    PumpEvents();
    if (predicate()) return true;
    // In the last round the predicate can run twice, so it must bear being called repeatedly.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void CloseAllWindows() {
  // Destroy normally just queues a top-level window for deletion, which is why the list can be
  // walked here and why pumping must follow before it is empty.
  for (wxWindow* w : wxTopLevelWindows) w->Destroy();
  PumpUntil([] { return wxTopLevelWindows.empty(); }, std::chrono::seconds(5));
}

// ---- expectations ----

bool MatchesPattern(const wxString& text, const wxString& pattern) {
  // The first star is the wildcard; a later one is compared as an ordinary character.
  const int star = pattern.Find('*');
  if (star == wxNOT_FOUND) return text == pattern;
  const wxString head = pattern.Left(star);
  const wxString tail = pattern.Mid(star + 1);
  // The length test keeps head and tail from sharing characters: "aba" starts with "ab" and ends
  // with "ba", but does not match "ab*ba" because 3 is less than 4.
  return text.length() >= head.length() + tail.length() && text.StartsWith(head) && text.EndsWith(tail);
}

ExpectMessage::ExpectMessage(const wxString& caption, const wxString& message, int answer, long icon,
                             std::function<void()> during)
    : caption_(caption), message_(message), answer_(answer), icon_(icon), during_(std::move(during)) {}

// The checks are non-fatal, so a wrong text is reported and the caller still gets its answer.
int ExpectMessage::OnInvoked(wxMessageDialog* dialog) const {
  EXPECT_EQ(Utf8(dialog->GetCaption()), Utf8(caption_)) << "message: " << Utf8(dialog->GetMessage());
  EXPECT_TRUE(MatchesPattern(dialog->GetMessage(), message_))
      << "message: " << Utf8(dialog->GetMessage()) << "\nexpected: " << Utf8(message_)
      << "\ncaption: " << Utf8(dialog->GetCaption());
  // The mask drops the button bits from the style: wxYES_NO | wxICON_QUESTION is compared as
  // wxICON_QUESTION alone.
  if (icon_ != 0) {
    EXPECT_EQ(dialog->GetMessageDialogStyle() & wxICON_MASK, icon_) << Utf8(message_);
  }
  if (during_) during_();
  return answer_;
}

wxString ExpectMessage::GetDefaultDescription() const {
  return "message box \"" + caption_ + "\": \"" + message_ + "\"";
}

ExpectTextEntry::ExpectTextEntry(const wxString& title, const wxString& messagePart,
                                 std::function<wxString()> value, int answer)
    : title_(title), messagePart_(messagePart), value_(std::move(value)), answer_(answer) {}

// The lambda captures the text by value, since the reference may be gone by the time the dialog
// appears.
ExpectTextEntry::ExpectTextEntry(const wxString& title, const wxString& messagePart, const wxString& value,
                                 int answer)
    : ExpectTextEntry(
          title, messagePart, [value] { return value; }, answer) {}

int ExpectTextEntry::OnInvoked(wxTextEntryDialog* dialog) const {
  EXPECT_EQ(Utf8(dialog->GetTitle()), Utf8(title_));
  if (!messagePart_.empty()) {
    wxString texts;
    // The message is read back from the dialog's static text children, one label per line of
    // `texts`.
    for (wxWindow* child : dialog->GetChildren()) {
      if (auto* label = dynamic_cast<wxStaticText*>(child)) texts += label->GetLabelText() + "\n";
    }
    // The dialog may wrap the message; compare without line structure.
    wxString flatTexts = texts;
    flatTexts.Replace("\n", " ");
    wxString flatPart = messagePart_;
    flatPart.Replace("\n", " ");
    // A break beside a space, or a blank line, has become two spaces by now: "a \nb" is "a  b" and
    // ends as "a b". Both sides get the same treatment, or they would not compare equal.
    flatTexts.Replace("  ", " ");
    flatPart.Replace("  ", " ");
    EXPECT_NE(flatTexts.Find(flatPart), wxNOT_FOUND) << "dialog text: " << Utf8(texts);
  }
  EXPECT_EQ(Utf8(dialog->GetValue()), "") << "prompt should open empty";
  // An empty function leaves the field as it opened.
  if (value_) dialog->SetValue(value_());
  return answer_;
}

wxString ExpectTextEntry::GetDefaultDescription() const { return "text entry \"" + title_ + "\""; }

ExpectLogin::ExpectLogin(const wxString& user, const wxString& password, const wxString& email, bool remember,
                         int result, SeenLogin* seen, std::function<void()> during)
    : user_(user),
      password_(password),
      email_(email),
      remember_(remember),
      result_(result),
      seen_(seen),
      during_(std::move(during)) {}

int ExpectLogin::OnInvoked(cv::LoginDialog* dialog) const {
  // The opening state has to be read before the fields are filled below, or the test would see its
  // own values.
  if (seen_ != nullptr) {
    seen_->userNameAtOpen = dialog->UserNameField()->GetValue();
    seen_->rememberTickedAtOpen = dialog->RememberBox()->GetValue();
    // Show it for real for a moment, to see where the keyboard focus lands.
    dialog->Show();
    // Focus arrives through window events, hence the pumping. A timeout is recorded as false and
    // left for the test to judge.
    seen_->focusInPassword =
        PumpUntil([&] { return wxWindow::FindFocus() == dialog->PasswordField(); }, std::chrono::seconds(3));
    dialog->Hide();
  }
  // ChangeValue, unlike SetValue, sends no text event, so handlers for typing do not run.
  dialog->UserNameField()->ChangeValue(user_);
  dialog->PasswordField()->ChangeValue(password_);
  dialog->EmailField()->ChangeValue(email_);
  dialog->RememberBox()->SetValue(remember_);
  if (during_) during_();
  return result_;
}

wxString ExpectLogin::GetDefaultDescription() const { return "sign-in dialog (user \"" + user_ + "\")"; }

// ---- fixture ----

LauncherFixture::LauncherFixture() {
  home_ = root_.path() / "home";
  // These are the XDG default places under HOME, so code that builds the paths from HOME alone
  // reaches the same folders.
  std::filesystem::create_directories(home_ / ".local/share");
  std::filesystem::create_directories(home_ / ".config");
  std::filesystem::create_directories(root_.path() / "tmp");
  homeEnv_ = std::make_unique<ScopedEnv>("HOME", home_.string());
  dataEnv_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home_ / ".local/share").string());
  configEnv_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home_ / ".config").string());
  tmpEnv_ = std::make_unique<ScopedEnv>("TMPDIR", (root_.path() / "tmp").string());
}

LauncherFixture::~LauncherFixture() {
  // Windows go before the server they may still be talking to. The members follow in reverse order
  // of declaration, so root_, which holds all the files, goes last.
  CloseAllWindows();
  server_.Stop();
}

bool LauncherFixture::StartServer(const std::string& seed) {
  DevServerOptions options;
  if (!seed.empty()) {
    options.seedFile = (root_.path() / "seed.json").string();
    WriteFileText(options.seedFile, seed);
  }
  options.filesDir = FilesDir().string();
  std::filesystem::create_directories(FilesDir());
  // A fresh data folder for every start, so seeded and created accounts of an
  // earlier start in the same test do not collide.
  static int starts = 0;
  std::string error;
  // The counter is shared by all tests of the process: the first start uses "server-1", the next
  // "server-2".
  if (!server_.Start(root_.path() / ("server-" + std::to_string(++starts)), options, &error)) {
    ADD_FAILURE() << "development server: " << error;
    return false;
  }
  // Plain assignment would destroy the old object after the new one had been built, so its
  // destructor would have the last word on the variable.
  certEnv_.reset();
  certEnv_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", server_.caFile());
  WriteSettings("localhost", server_.port());
  return true;
}

void LauncherFixture::WriteSettings(const std::string& host, unsigned port) {
  std::filesystem::path folder = cv::LauncherDataFolder();
  std::filesystem::create_directories(folder);
  std::string text = "server_host=" + host + "\nserver_port=" + std::to_string(port) + "\n";
  // The line needs a running server for its address, which is why StartServer writes the settings
  // after starting.
  if (server_.running()) text += "games_url=" + server_.httpBase() + "/games\n";
  WriteFileText(folder / "launcher.cfg", text);
}

// The result is never null: after a failed connection or sign-in the test is marked failed and the
// client is returned as it is.
std::shared_ptr<cv::ServerClient> LauncherFixture::SignedInClient(const std::string& user,
                                                                  const std::string& password) {
  auto client = std::make_shared<cv::ServerClient>();
  if (!client->Connect("localhost", server_.port())) {
    ADD_FAILURE() << "connect: " << client->LastError();
    return client;
  }
  cv::LoginResult result = client->Login(user, password);
  EXPECT_TRUE(result.ok) << result.error;
  return client;
}

std::filesystem::path LauncherFixture::FilesDir() const { return root_.path() / "files"; }

namespace {

void WriteFiles(const std::filesystem::path& folder,
                const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [relative, content] : files) {
    std::filesystem::path p = folder / relative;
    std::filesystem::create_directories(p.parent_path());
    WriteFileText(p, content);
    // The mode becomes 0750, so a script under an .exe name can be started directly.
    if (p.extension() == ".exe") {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec);
    }
  }
}

}  // namespace

std::filesystem::path LauncherFixture::MakeArchive(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::path staging = root_.path() / ("staging-" + name);
  std::filesystem::create_directories(staging);
  WriteFiles(staging, files);
  std::filesystem::path archive = FilesDir() / "games" / name;
  std::filesystem::create_directories(archive.parent_path());
  // zip adds to an archive that already exists, so entries of an earlier one would survive.
  std::filesystem::remove(archive);
  // Changing into the staging folder makes the entry names relative, such as
  // client/tiny_client.exe. The paths stand in single quotes and so must not contain one.
  const std::string command = "cd '" + staging.string() + "' && zip -qr '" + archive.string() + "' .";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return archive;
}

std::filesystem::path LauncherFixture::InstallFakeGame(
    const std::string& slug, const std::vector<std::pair<std::string, std::string>>& files,
    const std::optional<std::string>& mark) {
  std::filesystem::path folder = cv::GamesFolder() / slug;
  std::filesystem::create_directories(folder);
  WriteFiles(folder, files);
  // Without a mark the files are there but no version is recorded. The newline matches what the
  // tests expect of a real install.
  if (mark) WriteFileText(folder / ".installed_version", *mark + "\n");
  return folder;
}

// ScriptGame("exit 3") gives "#!/bin/sh\nexit 3\n"; the first line lets the system run the text as
// a program.
std::string LauncherFixture::ScriptGame(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

}  // namespace cvtest
