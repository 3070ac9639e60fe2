// The launcher's own update: the published version file, the installer
// download with its digest check, and the hand-over to the installer.

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "install/downloader.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "storage/settings.h"
#include "storage/user_files.h"
#include "ui/main_frame.h"
#include "ui/self_update.h"
#include "ui/utf8_text.h"

namespace cv {

namespace {

namespace fs = std::filesystem;

constexpr char kVersionFileName[] = "launcher_version.txt";
constexpr char kInstallerFileName[] = "corvessa-vevururovaz-launcher-setup.exe";
constexpr char kVersionCopyName[] = "cv_launcher_version.txt";
constexpr char kUpdateTitle[] = "Launcher update";
// Each check keeps its copies in a fresh folder of this name (plus a unique
// tail) that only this user may enter, so no other account can plant, swap
// or read the copies, whatever the shared temporary folder holds.
constexpr char kUpdateFolderPrefix[] = "cv-launcher-update-";

std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

void RemoveFolderQuietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Where the update folders are made: the user's run-time folder when it is
// private, otherwise the launcher's own data folder.
fs::path UpdateFolderParent() {
  fs::path runtime = platform::UserRuntimeFolder();
  if (!runtime.empty()) return runtime;
  fs::path data = LauncherDataFolder();
  if (data.empty()) return {};
  std::error_code ignored;
  fs::create_directories(data, ignored);
  return data;
}

fs::path MakeUpdateFolder(std::string* error) {
  const fs::path parent = UpdateFolderParent();
  if (parent.empty()) {
    *error = "no folder of this user's own is available";
    return {};
  }
  return platform::MakePrivateFolder(parent, kUpdateFolderPrefix, error);
}

// Update folders of earlier checks: the folder of a started installer stays
// behind (the installer runs from it) until the next installer download.
// Links are removed, never followed.
void RemoveStaleUpdateFolders() {
  const fs::path parent = UpdateFolderParent();
  if (parent.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kUpdateFolderPrefix, 0) == 0) RemoveFolderQuietly(it->path());
  }
}

// What fetching the version file gave: the published tokens, or the reason
// it could not be fetched.
struct FetchedVersion {
  bool fetched = false;
  std::string error;
  PublishedLauncherVersion published;
};

// Downloads the version file into a private folder of its own, reads it and
// removes the folder again. Any thread; `cancel` may end the transfer.
FetchedVersion FetchPublishedVersion(const std::string& baseUrl, const std::atomic<bool>* cancel) {
  FetchedVersion result;
  const fs::path folder = MakeUpdateFolder(&result.error);
  if (folder.empty()) return result;
  const fs::path versionCopy = folder / kVersionCopyName;
  DownloadOptions options;
  options.createNew = true;
  options.cancel = cancel;
  result.fetched = DownloadFile(baseUrl + "/" + kVersionFileName, versionCopy.string(), options, nullptr, &result.error);
  if (result.fetched) result.published = ReadLauncherVersionFile(versionCopy);
  RemoveFolderQuietly(folder);
  return result;
}

// The rest of the check once the version file has been fetched: the
// question, the installer download and its hand-over. GUI thread.
void OfferLauncherUpdate(MainFrame& frame, const std::string& baseUrl, bool interactive,
                         const FetchedVersion& fetched) {
  if (!fetched.fetched) {
    if (interactive) frame.SetStatus("Could not check for a launcher update: " + Utf8(FirstLine(fetched.error)));
    return;
  }
  const PublishedLauncherVersion& published = fetched.published;
  if (published.version.empty()) {
    if (interactive) frame.SetStatus("Could not read the launcher version.");
    return;
  }
  const wxString version = Utf8(published.version);
  if (published.version == kLauncherVersion) {
    if (interactive) frame.SetStatus("The launcher is up to date (" + version + ").");
    return;
  }
  // The installer is code that runs with the user's rights. Fetched over
  // https its server's certificate vouches for it; over plain http only a
  // published digest can, and an update nothing vouches for is not offered.
  if (published.checksum.empty() && !IsHttpsUrl(baseUrl)) {
    if (interactive)
      frame.SetStatus("Launcher " + version +
                      " is available, but it is published over plain HTTP without a checksum, so it cannot be "
                      "verified and is not offered.");
    return;
  }

  const wxString question = "Launcher " + version + " is available; this is " + kLauncherVersion + ".\n\n" +
                            "The update downloads and runs its installer, which closes this launcher.\n" +
                            "Any game already running keeps running.\n\nUpdate now?";
  if (wxMessageBox(question, kUpdateTitle, wxYES_NO | wxICON_QUESTION, &frame) != wxYES) return;

  RemoveStaleUpdateFolders();
  std::string error;
  const fs::path folder = MakeUpdateFolder(&error);
  if (folder.empty()) {
    wxMessageBox("The update could not be downloaded.\n\n" + Utf8(error), kUpdateTitle, wxOK | wxICON_ERROR, &frame);
    return;
  }
  const fs::path installer = folder / kInstallerFileName;

  wxProgressDialog progressDialog(kUpdateTitle, "Downloading...", 100, &frame, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  const std::function<void(double)> progress = [&progressDialog](double fraction) {
    progressDialog.Update(static_cast<int>(fraction * 100), wxString());
  };
  // The digest is taken of the bytes as they are written, and the copy sits
  // where nobody else can change it, so what runs is what was checked.
  std::string digest;
  DownloadOptions options;
  options.createNew = true;
  options.sha256 = &digest;
  const bool downloaded =
      DownloadFile(baseUrl + "/" + kInstallerFileName, installer.string(), options, &progress, &error);
  progressDialog.Hide();

  if (!downloaded) {
    RemoveFolderQuietly(folder);
    wxMessageBox("The update could not be downloaded.\n\n" + Utf8(error), kUpdateTitle, wxOK | wxICON_ERROR, &frame);
    return;
  }
  if (!published.checksum.empty() && digest != published.checksum) {
    RemoveFolderQuietly(folder);
    wxMessageBox("The downloaded update did not match its checksum, so it was not run.", kUpdateTitle,
                 wxOK | wxICON_ERROR, &frame);
    return;
  }

  // Downloaded files are created without permission to run; only the owner
  // may run this copy.
  std::error_code ignored;
  fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace, ignored);
  const std::string scope = MainFrame::IsPerUserInstall() ? "/CURRENTUSER" : "/ALLUSERS";
  std::string startError;
  if (!platform::ChildProcess::Start(installer.string(), {"/SILENT", scope, "/NORESTART"}, std::string(),
                                     &startError)) {
    RemoveFolderQuietly(folder);
    wxMessageBox("The update's installer could not be started, so the launcher was not updated.\n\n" +
                     Utf8(startError),
                 kUpdateTitle, wxOK | wxICON_ERROR, &frame);
    return;
  }
  frame.Close(false);
}

}  // namespace

void CheckForLauncherUpdateAt(MainFrame& frame, const std::string& baseUrl, bool interactive) {
  OfferLauncherUpdate(frame, baseUrl, interactive, FetchPublishedVersion(baseUrl, nullptr));
}

struct QuietUpdateCheck::Shared {
  MainFrame* frame = nullptr;  // GUI thread only; cleared when the check is destroyed
  bool done = false;           // GUI thread only
  std::atomic<bool> cancel{false};
};

QuietUpdateCheck::QuietUpdateCheck(MainFrame& frame, std::string baseUrl) : shared_(std::make_shared<Shared>()) {
  shared_->frame = &frame;
  worker_ = std::thread([shared = shared_, baseUrl = std::move(baseUrl)] {
    FetchedVersion fetched = FetchPublishedVersion(baseUrl, &shared->cancel);
    if (shared->cancel.load() || wxTheApp == nullptr) return;
    wxTheApp->CallAfter([shared, baseUrl, fetched] {
      MainFrame* owner = shared->frame;
      if (owner == nullptr || owner->IsBeingDeleted()) return;
      OfferLauncherUpdate(*owner, baseUrl, false, fetched);
      shared->done = true;
    });
  });
}

QuietUpdateCheck::~QuietUpdateCheck() {
  shared_->frame = nullptr;
  shared_->cancel.store(true);
  if (worker_.joinable()) worker_.join();
}

bool QuietUpdateCheck::Done() const { return shared_->done; }

void MainFrame::CheckForLauncherUpdate(bool interactive) {
  if (interactive) {
    // This check supersedes a quiet one still waiting for the server, which
    // would otherwise ask the same question a second time.
    if (quietUpdateCheck_ && !quietUpdateCheck_->Done()) quietUpdateCheck_.reset();
    CheckForLauncherUpdateAt(*this, GamesUrl(), true);
    return;
  }
  quietUpdateCheck_.reset();
  quietUpdateCheck_ = std::make_shared<QuietUpdateCheck>(*this, GamesUrl());
}

bool MainFrame::QuietUpdateCheckDone() const { return !quietUpdateCheck_ || quietUpdateCheck_->Done(); }

bool MainFrame::IsPerUserInstall() {
  const wxString dataFolder(platform::LocalAppData().native());
  if (dataFolder.empty()) return true;
  const wxUniChar separator(fs::path::preferred_separator);
  const wxString programFolder = wxString(platform::ProgramFolder().native()).Lower() + separator;
  // Under the user's data folder or anywhere else in the home folder (a
  // per-user prefix such as ~/.local puts the program in ~/.local/bin).
  for (const fs::path& own : {platform::LocalAppData(), platform::UserHomeFolder()}) {
    if (own.empty()) continue;
    wxString prefix = wxString(own.native()).Lower();
    if (!prefix.EndsWith(wxString(separator))) prefix += separator;
    if (programFolder.StartsWith(prefix) && programFolder != prefix) return true;
  }
  return false;
}

}  // namespace cv
