#pragma once

#include <wx/msgdlg.h>
#include <wx/string.h>
#include <wx/textdlg.h>

namespace cvtest {
class GTestModalHook;
}  // namespace cvtest
#define wxTEST_DIALOG_HOOK_CLASS cvtest::GTestModalHook
#include <wx/testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dev_server.h"
#include "support/test_util.h"

namespace cv {
class LoginDialog;
class ServerClient;
}  // namespace cv

namespace cvtest {

// Answers the dialogs of one wxTEST_DIALOG block; an unexpected or missing
// dialog becomes a GoogleTest failure, and an unexpected one is cancelled
// instead of being shown for real (which would wait for a person).
class GTestModalHook : public wxTestingModalHook {
 public:
  GTestModalHook(const char* file, int line, const char* func) : wxTestingModalHook(file, line, func) {}

 protected:
  int Enter(wxDialog* dialog) override;
  void ReportFailure(const wxString& message) override;
};

// Runs the toolkit's pending work once: window-system events, posted calls,
// idle processing (deferred deletions).
void PumpEvents();
// Pumps until `predicate` holds or `timeout` passes; returns its last result.
bool PumpUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The text of `s` as UTF-8 for GoogleTest messages.
std::string Utf8(const wxString& s);

// Whether `text` equals `pattern`, where one '*' in the pattern stands for
// any text.
bool MatchesPattern(const wxString& text, const wxString& pattern);

// Expects one wxMessageDialog (wxMessageBox) with this caption and message
// (`message` may hold one '*' wildcard; the icon is checked when not 0) and
// answers it with `answer`. `during`, when set, runs while the box is "open",
// inside the nested modal call.
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
 public:
  ExpectMessage(const wxString& caption, const wxString& message, int answer = wxID_OK, long icon = 0,
                std::function<void()> during = {});

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override;
  wxString GetDefaultDescription() const override;

 private:
  wxString caption_;
  wxString message_;
  int answer_;
  long icon_;
  std::function<void()> during_;
};

// Expects one wxTextEntryDialog with this title whose message contains
// `messagePart`; enters value() (asked for when the dialog appears) and closes
// it with `answer`.
class ExpectTextEntry : public wxExpectModalBase<wxTextEntryDialog, ExpectTextEntry> {
 public:
  ExpectTextEntry(const wxString& title, const wxString& messagePart, std::function<wxString()> value,
                  int answer = wxID_OK);
  ExpectTextEntry(const wxString& title, const wxString& messagePart, const wxString& value,
                  int answer = wxID_OK);

 protected:
  int OnInvoked(wxTextEntryDialog* dialog) const override;
  wxString GetDefaultDescription() const override;

 private:
  wxString title_;
  wxString messagePart_;
  std::function<wxString()> value_;
  int answer_;
};

// What a test saw of a sign-in dialog when it appeared.
struct SeenLogin {
  wxString userNameAtOpen;
  bool focusInPassword = false;
  bool rememberTickedAtOpen = false;
};

// Expects one sign-in dialog: fills its fields and ends it with `result`
// (wxID_OK for "&Sign in", 6001 for "&Create account", wxID_CANCEL).
// `during`, when set, runs while the dialog is "open", before it ends.
class ExpectLogin : public wxExpectModalBase<cv::LoginDialog, ExpectLogin> {
 public:
  ExpectLogin(const wxString& user, const wxString& password, const wxString& email, bool remember,
              int result, SeenLogin* seen = nullptr, std::function<void()> during = {});

 protected:
  int OnInvoked(cv::LoginDialog* dialog) const override;
  wxString GetDefaultDescription() const override;

 private:
  wxString user_;
  wxString password_;
  wxString email_;
  bool remember_;
  int result_;
  SeenLogin* seen_;
  std::function<void()> during_;
};

// One test's private world: HOME and the XDG folders in a temporary folder,
// the system's temporary folder inside it too, and a development server
// started on demand. The launcher's settings file points at that server.
class LauncherFixture : public ::testing::Test {
 public:
  LauncherFixture();
  ~LauncherFixture() override;

  // Starts the development server with `seed` (a JSON text; empty = the
  // built-in demo seed) and writes launcher.cfg for it. Fails the test on error.
  bool StartServer(const std::string& seed = "");
  // Writes launcher.cfg naming this host and port (and the server's web port
  // when a server runs).
  void WriteSettings(const std::string& host, unsigned port);

  // A client connected to the server and signed in as `user`.
  std::shared_ptr<cv::ServerClient> SignedInClient(const std::string& user, const std::string& password);

  // The server's files folder (served under "/") and an archive made there by
  // the zip program from `files` (relative path -> content; executables are
  // marked so when the path ends in ".exe").
  std::filesystem::path FilesDir() const;
  std::filesystem::path MakeArchive(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& files);

  // Writes an installed game: `files` under its folder and, when `mark` is
  // set, its installed mark.
  std::filesystem::path InstallFakeGame(const std::string& slug,
                                        const std::vector<std::pair<std::string, std::string>>& files,
                                        const std::optional<std::string>& mark);

  // A shell-script game that runs until `stopFile` exists (or for ever when
  // empty: "exit" ends it at once).
  static std::string ScriptGame(const std::string& body);

  TempDir root_;
  std::filesystem::path home_;
  std::unique_ptr<ScopedEnv> homeEnv_;
  std::unique_ptr<ScopedEnv> dataEnv_;
  std::unique_ptr<ScopedEnv> configEnv_;
  std::unique_ptr<ScopedEnv> tmpEnv_;
  std::unique_ptr<ScopedEnv> certEnv_;
  DevServer server_;
};

// Destroys every top-level window left by a test and pumps until they are gone.
void CloseAllWindows();

}  // namespace cvtest
