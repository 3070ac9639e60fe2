#pragma once

// Shared pieces of the social, notification, self-update and administration
// GUI tests: a development server with seeded accounts, a signed-in client, a
// main window on it, dialog expectations for the modal-dialog test hook, and
// a reader of the desktop notifications that reach the session's real
// notification daemon.

// gui_test_support.h first: it chooses the hook class of wxTEST_DIALOG.
#include "gui_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/choicdlg.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/server_client.h"
#include "support/social_seed.h"
#include "ui/main_frame.h"

extern char** environ;

namespace cvtest {

using nlohmann::json;
using namespace std::chrono_literals;

// A text-entry dialog with this title that opens holding `initial`: types
// `value` and presses `answer`.
class ExpectPrefilledEntry : public wxExpectModalBase<wxTextEntryDialog, ExpectPrefilledEntry> {
 public:
  ExpectPrefilledEntry(const wxString& title, const wxString& initial, const wxString& value,
                       int answer = wxID_OK)
      : title_(title), initial_(initial), value_(value), answer_(answer) {}

 protected:
  int OnInvoked(wxTextEntryDialog* dialog) const override {
    EXPECT_EQ(Utf8(dialog->GetTitle()), Utf8(title_));
    EXPECT_EQ(Utf8(dialog->GetValue()), Utf8(initial_));
    dialog->SetValue(value_);
    return answer_;
  }
  wxString GetDefaultDescription() const override { return "text entry \"" + title_ + "\""; }

 private:
  wxString title_;
  wxString initial_;
  wxString value_;
  int answer_;
};

// A single-choice dialog: checks its choices, picks `index`, presses `answer`.
class ExpectSingleChoice : public wxExpectModalBase<wxSingleChoiceDialog, ExpectSingleChoice> {
 public:
  ExpectSingleChoice(const wxString& caption, std::vector<wxString> choices, int index, int answer = wxID_OK)
      : caption_(caption), choices_(std::move(choices)), index_(index), answer_(answer) {}

 protected:
  int OnInvoked(wxSingleChoiceDialog* dialog) const override {
    EXPECT_EQ(std::string(dialog->GetTitle().utf8_str()), std::string(caption_.utf8_str()));
    EXPECT_EQ(dialog->GetSelection(), 0) << "the first choice is preselected";
    wxListBox* list = nullptr;
    for (wxWindow* child : dialog->GetChildren()) {
      if (list == nullptr) list = dynamic_cast<wxListBox*>(child);
    }
    EXPECT_NE(list, nullptr);
    if (list != nullptr) {
      std::vector<std::string> shown;
      for (unsigned i = 0; i < list->GetCount(); ++i)
        shown.push_back(std::string(list->GetString(i).utf8_str()));
      std::vector<std::string> expected;
      for (const wxString& c : choices_) expected.push_back(std::string(c.utf8_str()));
      EXPECT_EQ(shown, expected);
    }
    dialog->SetSelection(index_);
    return answer_;
  }
  wxString GetDefaultDescription() const override { return "single choice \"" + caption_ + "\""; }

 private:
  wxString caption_;
  std::vector<wxString> choices_;
  int index_;
  int answer_;
};

// One Notify call seen on the session bus.
struct Notice {
  std::string summary;
  std::string body;
  int timeoutMs = 0;
};

// Watches the session bus for calls to the notification daemon
// (org.freedesktop.Notifications.Notify) with dbus-monitor, from construction
// until destruction. Needs the test session's bus (scripts/with-test-session.sh).
class NotificationMonitor {
 public:
  explicit NotificationMonitor(const std::filesystem::path& folder) : output_(folder / "dbus-monitor.txt") {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      error_ = "no session bus; run the tests inside scripts/with-test-session.sh";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {
        "dbus-monitor", "--session",
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "dbus-monitor", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = "dbus-monitor could not be started";
      return;
    }
    // The bus confirms the monitor with NameAcquired and NameLost signals.
    if (!WaitFor([&] { return ReadFileText(output_).find("member=NameLost") != std::string::npos; }, 10s)) {
      error_ = "dbus-monitor did not become a monitor";
    }
  }
  ~NotificationMonitor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  NotificationMonitor(const NotificationMonitor&) = delete;
  NotificationMonitor& operator=(const NotificationMonitor&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Every Notify call seen so far, in order. dbus-monitor prints strings
  // unescaped, so a summary and body are cut at the argument markers.
  std::vector<Notice> Notices() const {
    std::vector<Notice> out;
    const std::string text = ReadFileText(output_);
    size_t pos = 0;
    const std::string header = "member=Notify\n";
    while ((pos = text.find(header, pos)) != std::string::npos) {
      pos += header.size();
      // app name, replaces id, icon, then summary and body.
      size_t uintAt = text.find("   uint32 ", pos);
      size_t iconAt = uintAt == std::string::npos ? uintAt : text.find("\n   string \"", uintAt);
      if (iconAt == std::string::npos) break;
      size_t summaryAt = text.find("\"\n   string \"", iconAt + 12);
      if (summaryAt == std::string::npos) break;
      summaryAt += 13;
      const std::string separator = "\"\n   string \"";
      size_t bodyAt = text.find(separator, summaryAt);
      size_t end = text.find("\"\n   array [", summaryAt);
      if (bodyAt == std::string::npos || end == std::string::npos || bodyAt > end) break;
      Notice n;
      n.summary = text.substr(summaryAt, bodyAt - summaryAt);
      n.body = text.substr(bodyAt + separator.size(), end - bodyAt - separator.size());
      size_t timeoutAt = text.find("\n   int32 ", end);
      if (timeoutAt != std::string::npos) n.timeoutMs = std::atoi(text.c_str() + timeoutAt + 10);
      out.push_back(n);
      pos = end;
    }
    return out;
  }

  // The notices whose summary starts with `prefix`.
  std::vector<Notice> NoticesStartingWith(const std::string& prefix) const {
    std::vector<Notice> out;
    for (const Notice& n : Notices()) {
      if (n.summary.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }

  // Waits (bounded) until at least `count` notices exist.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = 5s) const {
    return WaitFor([&] { return Notices().size() >= count; }, timeout);
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::string error_;
};

// Per test (LauncherFixture): its own HOME, XDG folders and temporary folder,
// and launcher.cfg pointing at a development server seeded with
// DefaultSocialSeed() (or the test's own seed); clients signed in to it.
class SocialTest : public LauncherFixture {
 protected:
  ~SocialTest() override { CloseFrame(); }

  // Starts (or restarts) the server with `seed`.
  void StartSocialServer(const json& seed = DefaultSocialSeed()) {
    if (server_.running()) server_.Stop();
    certEnv_.reset();  // restores the previous value before the new one is set
    ASSERT_TRUE(StartServer(seed.dump()));
    std::filesystem::create_directories(FilesDir() / "games");
  }

  std::shared_ptr<cv::ServerClient> SignIn(const std::string& user, const std::string& password) {
    return SignedInClient(user, password);
  }

  // The main window of `user`, built as start-up builds it (no local
  // service), with its poll timer stopped so that only the test polls.
  cv::MainFrame* OpenMainFrame(const std::string& user, const std::string& password) {
    client_ = SignIn(user, password);
    frame_ = new cv::MainFrame(client_, nullptr, wxString::FromUTF8(user));
    frame_->NotificationTimer().Stop();
    frame_->Show();
    return frame_.get();
  }

  void CloseFrame() {
    if (frame_) frame_->Destroy();
    PumpUntil([&] { return !frame_; }, std::chrono::seconds(5));
  }

  void Admin(const std::vector<std::string>& args) {
    std::string error;
    ASSERT_TRUE(server_.Admin(args, &error).has_value()) << error;
  }

  // The bodies of the requests of `op` received so far.
  std::vector<json> Requests(cv::Op op) const {
    std::vector<json> out;
    for (const json& r : server_.ReceivedRequests()) {
      if (r.value("opcode", -1) == cv::Wire(op)) out.push_back(r.value("body", json()));
    }
    return out;
  }

  std::filesystem::path TmpDir() const { return root_.path() / "tmp"; }
  std::filesystem::path SeenListFile() const {
    return home_ / ".local/share" / "CorvessaVevururovazLauncher" / "seen_achievements.txt";
  }
  std::string Status() const { return Utf8(frame_->StatusLine()->GetLabelText()); }

  std::shared_ptr<cv::ServerClient> client_;
  wxWeakRef<cv::MainFrame> frame_;
};

}  // namespace cvtest
