// The launcher's own update: the published version file, the installer
// download with its digest check, and the hand-over to the installer.

#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "install/downloader.h"
#include "install/sha256.h"
#include "platform/folders.h"
#include "storage/settings.h"
#include "storage/user_files.h"
#include "ui/main_frame.h"
#include "ui/self_update.h"
#include "ui/utf8_text.h"

namespace cv {

namespace {

constexpr char kVersionFileName[] = "launcher_version.txt";
constexpr char kInstallerFileName[] = "corvessa-vevururovaz-launcher-setup.exe";
constexpr char kVersionCopyName[] = "cv_launcher_version.txt";
constexpr char kUpdateTitle[] = "Launcher update";

std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

void RemoveQuietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace

void CheckForLauncherUpdateAt(MainFrame& frame, const std::string& baseUrl, bool interactive) {
  const std::filesystem::path temp = TempFolder();
  if (temp.empty()) {
    if (interactive) frame.SetStatus("Could not check for a launcher update: no temporary folder is available");
    return;
  }

  const std::filesystem::path versionCopy = temp / kVersionCopyName;
  RemoveQuietly(versionCopy);
  std::string error;
  if (!DownloadFile(baseUrl + "/" + kVersionFileName, versionCopy.string(), nullptr, &error)) {
    RemoveQuietly(versionCopy);
    if (interactive) frame.SetStatus("Could not check for a launcher update: " + Utf8(FirstLine(error)));
    return;
  }
  const PublishedLauncherVersion published = ReadLauncherVersionFile(versionCopy);
  RemoveQuietly(versionCopy);

  if (published.version.empty()) {
    if (interactive) frame.SetStatus("Could not read the launcher version.");
    return;
  }
  const wxString version = Utf8(published.version);
  if (published.version == kLauncherVersion) {
    if (interactive) frame.SetStatus("The launcher is up to date (" + version + ").");
    return;
  }

  const wxString question = "Launcher " + version + " is available; this is " + kLauncherVersion + ".\n\n" +
                            "The update downloads and runs its installer, which closes this launcher.\n" +
                            "Any game already running keeps running.\n\nUpdate now?";
  if (wxMessageBox(question, kUpdateTitle, wxYES_NO | wxICON_QUESTION, &frame) != wxYES) return;

  const std::filesystem::path installer = temp / kInstallerFileName;
  RemoveQuietly(installer);

  wxProgressDialog progressDialog(kUpdateTitle, "Downloading...", 100, &frame, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  const std::function<void(double)> progress = [&progressDialog](double fraction) {
    progressDialog.Update(static_cast<int>(fraction * 100), wxString());
  };
  const bool downloaded =
      DownloadFile(baseUrl + "/" + kInstallerFileName, installer.string(), &progress, &error);
  progressDialog.Hide();

  if (!downloaded) {
    wxMessageBox("The update could not be downloaded.\n\n" + Utf8(error), kUpdateTitle, wxOK | wxICON_ERROR, &frame);
    return;
  }
  // The installer is downloaded code that runs with the user's rights, so it
  // only runs when the published digest vouches for exactly these bytes.
  if (published.checksum.empty()) {
    RemoveQuietly(installer);
    wxMessageBox("The downloaded update could not be verified, so it was not run.", kUpdateTitle,
                 wxOK | wxICON_ERROR, &frame);
    return;
  }
  if (Sha256File(installer.string()) != published.checksum) {
    RemoveQuietly(installer);
    wxMessageBox("The downloaded update did not match its checksum, so it was not run.", kUpdateTitle,
                 wxOK | wxICON_ERROR, &frame);
    return;
  }

  // A download carries no permission to run; the owner may run this copy.
  std::error_code ignored;
  std::filesystem::permissions(installer, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add,
                               ignored);
  // Passed as separate arguments rather than one quoted command line, so no
  // character of the temporary folder's path can change what is run.
  const wxString program(installer.native());
  const wxString scope = MainFrame::IsPerUserInstall() ? "/CURRENTUSER" : "/ALLUSERS";
  const wxString arguments[] = {program, "/SILENT", scope, "/NORESTART"};
  const wchar_t* argv[] = {arguments[0].wc_str(), arguments[1].wc_str(), arguments[2].wc_str(),
                           arguments[3].wc_str(), nullptr};
  wxExecute(const_cast<wchar_t**>(argv), wxEXEC_ASYNC);
  frame.Close(false);
}

void MainFrame::CheckForLauncherUpdate(bool interactive) { CheckForLauncherUpdateAt(*this, GamesUrl(), interactive); }

bool MainFrame::IsPerUserInstall() {
  const wxString dataFolder(platform::LocalAppData().native());
  if (dataFolder.empty()) return true;
  wxString prefix = dataFolder.Lower();
  const wxUniChar separator(std::filesystem::path::preferred_separator);
  if (!prefix.EndsWith(wxString(separator))) prefix += separator;
  const wxString programFolder = wxString(platform::ProgramFolder().native()).Lower();
  return programFolder.StartsWith(prefix);
}

}  // namespace cv
