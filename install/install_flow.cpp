#include "install/install_flow.h"

#include <filesystem>
#include <system_error>

#include "install/program_files.h"
#include "install/verified_download.h"
#include "install/zip_extract.h"
#include "launch/game_executable.h"
#include "platform/folders.h"
#include "platform/path_text.h"

namespace cv {
namespace {

// Moves the installed program out of the way of the unpacking, beside itself
// under a name that is no program, so a failed unpacking can put it back.
// Nothing when there is no program or it cannot be moved (it then stays and
// is simply overwritten).
std::optional<std::string> SetProgramAside(const std::optional<std::string>& program) {
  if (!program) return std::nullopt;
  const std::string aside = *program + ".previous";
  std::error_code ec;
  std::filesystem::rename(platform::PathFromText(*program), platform::PathFromText(aside), ec);
  if (ec) return std::nullopt;
  return aside;
}

}  // namespace

InstallOutcome InstallBuild(const GameEntry& game, const BuildInfo& build, const InstallProgress& progress) {
  const auto report = [&progress](InstallStage stage) {
    if (progress.stage) progress.stage(stage);
  };

  // A slug that cannot name a folder of its own under the games folder would
  // make the archive and the unpacked files land somewhere else.
  const std::optional<std::string> folder = GameFolder(game.slug);
  if (!folder) return {InstallFailure::UnusableSlug, {}};
  const std::string archive = GameArchivePath(*folder);

  const std::optional<std::string> oldProgram = FindGameExecutable(*folder, game.slug);
  if (oldProgram && IsFileInUse(*oldProgram)) return {InstallFailure::InUse, {}};

  report(InstallStage::Downloading);
  const std::function<void(double)>* onProgress = progress.download ? &progress.download : nullptr;
  const VerifiedDownload download = DownloadVerified(build.url, archive, DownloadOptions{}, build.checksum,
                                                     onProgress, [&] { report(InstallStage::Verifying); });
  switch (download.result) {
    case VerifiedDownloadResult::Ok:
      break;
    case VerifiedDownloadResult::Download:
      return {InstallFailure::Download, download.error};
    case VerifiedDownloadResult::Checksum:
      return {InstallFailure::Checksum, {}};
  }

  // The old program is kept until every new file is in: a refused or failed
  // unpacking leaves the installed version playable, with its mark.
  const std::optional<std::string> asideProgram = SetProgramAside(oldProgram);

  report(InstallStage::Extracting);
  std::string error;
  if (!ExtractZip(archive, *folder, &error)) {
    if (asideProgram) {
      std::error_code ignored;
      std::filesystem::rename(platform::PathFromText(*asideProgram), platform::PathFromText(*oldProgram),
                              ignored);
    }
    return {InstallFailure::Extract, error};
  }

  report(InstallStage::Finishing);
  if (asideProgram) platform::RemoveQuietly(platform::PathFromText(*asideProgram));
  platform::RemoveQuietly(platform::PathFromText(archive));
  if (!WriteInstalledMark(*folder, RecordedVersion(game, build)))
    return {InstallFailure::Mark, "could not write the installed mark " + InstalledMarkPath(*folder)};
  return {};
}

}  // namespace cv
