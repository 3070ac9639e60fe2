#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "install/downloader.h"
#include "install/game_records.h"
#include "install/program_files.h"
#include "install/zip_extract.h"
#include "launch/game_executable.h"
#include "platform/folders.h"
#include "ui/main_frame.h"
#include "ui/utf8_text.h"

namespace cv {
namespace {

wxString FirstLine(const std::string& text) { return Utf8(text.substr(0, text.find('\n'))); }

// Moves the installed program out of the way of the unpacking, beside itself
// under a name that is no program, so a failed unpacking can put it back.
// Nothing when there is no program or it cannot be moved (it then stays and
// is simply overwritten).
std::optional<std::string> SetProgramAside(const std::optional<std::string>& program) {
  if (!program) return std::nullopt;
  const std::string aside = *program + ".previous";
  std::error_code ec;
  std::filesystem::rename(*program, aside, ec);
  if (ec) return std::nullopt;
  return aside;
}

}  // namespace

bool MainFrame::InstallGame(const Json& entry, const Json& buildInfo) {
  const GameEntry game = ReadGameEntry(entry);
  const BuildInfo build = ReadBuildInfo(buildInfo);
  const wxString slug = Utf8(game.slug);
  const wxString name = Utf8(game.name);

  // A slug that cannot name a folder of its own under the games folder would
  // make the archive and the unpacked files land somewhere else.
  std::optional<std::string> folder = GameFolder(game.slug);
  if (!folder) {
    const wxString text = "The game " + slug + " cannot be installed: its name is not usable as a folder name.";
    SetStatus(text);
    wxMessageBox(text, "Install", wxOK | wxICON_ERROR, this);
    return false;
  }
  const std::string archive = GameArchivePath(*folder);

  std::optional<std::string> oldProgram = FindGameExecutable(*folder, game.slug);
  if (oldProgram && IsFileInUse(*oldProgram)) {
    SetStatus(name + " is running; close it first.");
    wxMessageBox(name + " is still running, so its files cannot be replaced.\n\nClose it and try again.", "Install",
                 wxOK | wxICON_WARNING, this);
    return false;
  }

  auto progress = std::make_unique<wxProgressDialog>("Installing", "Downloading " + slug, 100, this,
                                                     wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  wxProgressDialog* dialog = progress.get();
  // The toolkit's dialog finishes (and hides itself) when it reaches its
  // maximum; the verifying and extracting stages still follow, so a finished
  // download shows as 99 until then.
  const std::function<void(double)> onProgress = [dialog](double fraction) {
    int value = static_cast<int>(fraction * 100);
    if (value < 0) value = 0;
    if (value > 99) value = 99;
    dialog->Update(value, wxString());
  };

  // The digest is taken of the archive's bytes as they are written, so the
  // archive is not read a second time to verify it.
  std::string digest;
  DownloadOptions download;
  download.sha256 = &digest;
  std::string error;
  if (!DownloadFile(build.url, archive, download, &onProgress, &error)) {
    dialog->Hide();
    SetStatus("Download failed: " + FirstLine(error));
    wxMessageBox("Downloading " + slug + " failed.\n\n" + Utf8(error) +
                     "\n\nIf this keeps happening, that text is what to report.",
                 "Install", wxOK | wxICON_ERROR, this);
    return false;
  }

  if (!build.checksum.empty()) {
    dialog->Pulse("Verifying " + slug);
    if (digest != build.checksum) {
      platform::RemoveQuietly(archive);
      SetStatus("The download did not match its checksum and was discarded.");
      wxMessageBox(
          "The downloaded file did not match the checksum the server published, so it was discarded rather than "
          "installed.\n\nTry installing again.",
          "Install", wxOK | wxICON_ERROR, this);
      return false;
    }
  }

  // The old program is kept until every new file is in: a refused or failed
  // unpacking leaves the installed version playable, with its mark.
  const std::optional<std::string> asideProgram = SetProgramAside(oldProgram);

  dialog->Pulse("Extracting " + slug);
  if (!ExtractZip(archive, *folder, &error)) {
    if (asideProgram) {
      std::error_code ignored;
      std::filesystem::rename(*asideProgram, *oldProgram, ignored);
    }
    dialog->Hide();
    SetStatus("Extraction failed: " + FirstLine(error));
    wxMessageBox("Unpacking " + slug + " failed.\n\n" + Utf8(error), "Install", wxOK | wxICON_ERROR, this);
    return false;
  }

  progress.reset();
  if (asideProgram) platform::RemoveQuietly(*asideProgram);
  platform::RemoveQuietly(archive);
  WriteInstalledMark(*folder, RecordedVersion(game, build));
  RefreshGames();
  return true;
}

}  // namespace cv
