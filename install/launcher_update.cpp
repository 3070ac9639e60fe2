/*
 * Finds out which launcher version is published, judges whether to offer it, and downloads and
 * starts its installer. FetchPublishedLauncherVersion feeds JudgeLauncherVersion, whose verdict
 * tells a caller whether StartLauncherInstaller makes sense. Both downloads land in a newly made
 * private folder, which is removed again unless the installer was started from it.
 * LauncherVersionFetch runs the version fetch on a thread of its own and shares one cancel flag
 * with it.
 */
#include "install/launcher_update.h"

#include <cwctype>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "install/downloader.h"
#include "install/verified_download.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "storage/user_files.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

constexpr char kVersionFileName[] = "launcher_version.txt";
constexpr char kInstallerFileName[] = "corvessa-vevururovaz-launcher-setup.exe";
constexpr char kVersionCopyName[] = "cv_launcher_version.txt";
constexpr char kUpdateFolderPrefix[] = "cv-launcher-update-";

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

void RemoveStaleUpdateFolders() {
  const fs::path parent = UpdateFolderParent();
  if (parent.empty()) return;
  std::error_code ec;
  // Opening and advancing both report through ec instead of throwing, so an unreadable parent just
  // ends the loop.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    // Searching backwards from position 0 can only match at the start of the name, which makes
    // this a prefix test.
    if (it->path().filename().string().rfind(kUpdateFolderPrefix, 0) == 0) RemoveFolderQuietly(it->path());
  }
}

// A path in lower case for the per-user comparison: wide paths letter by
// letter, narrow ones in ASCII (their encoding is not known here).
fs::path::string_type LowerCase(const fs::path& path) {
  fs::path::string_type text = path.native();
  for (auto& c : text) {
    if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
      c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<fs::path::value_type>(c - 'A' + 'a');
    }
  }
  return text;
}

}  // namespace

FetchedLauncherVersion FetchPublishedLauncherVersion(const std::string& baseUrl,
                                                     const std::atomic<bool>* cancel) {
  FetchedLauncherVersion result;
  const fs::path folder = MakeUpdateFolder(&result.error);
  if (folder.empty()) return result;
  const fs::path versionCopy = folder / kVersionCopyName;
  DownloadOptions options;
  options.createNew = true;
  options.cancel = cancel;
  result.fetched =
      DownloadFile(baseUrl + "/" + kVersionFileName, versionCopy.string(), options, nullptr, &result.error);
  // The copy has to be read before its folder is removed on the next line.
  if (result.fetched) result.published = ReadLauncherVersionFile(versionCopy);
  RemoveFolderQuietly(folder);
  return result;
}

LauncherVersionVerdict JudgeLauncherVersion(const FetchedLauncherVersion& fetched,
                                            const std::string& baseUrl) {
  if (!fetched.fetched) return LauncherVersionVerdict::NotFetched;
  const PublishedLauncherVersion& published = fetched.published;
  if (published.version.empty()) return LauncherVersionVerdict::Unreadable;
  // Equality is the whole test, with no ordering: a published version older than kLauncherVersion
  // is offered too.
  if (published.version == kLauncherVersion) return LauncherVersionVerdict::UpToDate;
  if (published.checksum.empty() && !IsHttpsUrl(baseUrl)) return LauncherVersionVerdict::Unverifiable;
  return LauncherVersionVerdict::Offered;
}

LauncherUpdateOutcome StartLauncherInstaller(const std::string& baseUrl, const std::string& checksum,
                                             const LauncherUpdateProgress& progress) {
  // Clears what earlier successful starts left behind, and must run before this call makes its own
  // folder, which carries the same prefix.
  RemoveStaleUpdateFolders();
  std::string error;
  const fs::path folder = MakeUpdateFolder(&error);
  if (folder.empty()) return {LauncherUpdateFailure::Download, error};
  const fs::path installer = folder / kInstallerFileName;

  if (progress.downloading) progress.downloading();
  // The digest is taken of the bytes as they are written, and the copy sits
  // where nobody else can change it, so what runs is what was checked.
  DownloadOptions options;
  options.createNew = true;
  const std::function<void(double)>* onProgress = progress.download ? &progress.download : nullptr;
  const VerifiedDownload download =
      DownloadVerified(baseUrl + "/" + kInstallerFileName, installer.string(), options, checksum, onProgress);
  // Called whatever the result, so each downloading() is paired with a downloaded() before any
  // failure is returned.
  if (progress.downloaded) progress.downloaded();
  switch (download.result) {
    case VerifiedDownloadResult::Ok:
      break;
    case VerifiedDownloadResult::Download:
      RemoveFolderQuietly(folder);
      return {LauncherUpdateFailure::Download, download.error};
    case VerifiedDownloadResult::Checksum:
      RemoveFolderQuietly(folder);
      return {LauncherUpdateFailure::Checksum, {}};
  }

  // Downloaded files are created without permission to run; only the owner
  // may run this copy.
  std::error_code ignored;
  fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace, ignored);
  std::string startError;
  if (!platform::ChildProcess::Start(installer.string(), InstallerArguments(IsPerUserInstall()),
                                     std::string(), &startError)) {
    RemoveFolderQuietly(folder);
    return {LauncherUpdateFailure::Start, startError};
  }
  // The folder stays, because the installer is now running from it; a later call removes it as
  // stale.
  return {};
}

std::vector<std::string> InstallerArguments(bool perUser) {
  // The scope follows from where the running launcher sits, so the update targets the same kind of
  // install.
  return {"/SILENT", perUser ? "/CURRENTUSER" : "/ALLUSERS", "/NORESTART"};
}

// Decides by location: an install is per-user when the program folder lies below the user's local
// data or home folder. Without a local data folder the answer is per-user.
bool IsPerUserInstall() {
  const fs::path dataFolder = platform::LocalAppData();
  if (dataFolder.empty()) return true;
  const auto separator = fs::path::preferred_separator;
  const fs::path::string_type programFolder = LowerCase(platform::ProgramFolder()) + separator;
  for (const fs::path& own : {dataFolder, platform::UserHomeFolder()}) {
    if (own.empty()) continue;
    fs::path::string_type prefix = LowerCase(own);
    if (prefix.empty() || prefix.back() != separator) prefix += separator;
    // A program sitting directly in one of these folders, rather than below it, does not match
    // that folder.
    if (programFolder.compare(0, prefix.size(), prefix) == 0 && programFolder != prefix) return true;
  }
  return false;
}

// The thread starts inside this initialiser and uses cancel_ at once, so cancel_ has to be
// constructed before worker_. The done callable runs on that thread, not on the creator's.
LauncherVersionFetch::LauncherVersionFetch(std::string baseUrl,
                                           std::function<void(const FetchedLauncherVersion&)> done)
    : worker_([this, baseUrl = std::move(baseUrl), done = std::move(done)] {
        const FetchedLauncherVersion fetched = FetchPublishedLauncherVersion(baseUrl, &cancel_);
        // A cancelled fetch reports nothing, not even a failure. A cancel arriving just after this
        // check still lets done run, and the destructor waits for it.
        if (cancel_.load()) return;
        if (done) done(fetched);
      }) {}

// The flag is set before joining, so a running transfer ends within about a second instead of
// holding up the join until it completes. The done callable must not destroy this object, since
// the thread would then be joining itself.
LauncherVersionFetch::~LauncherVersionFetch() {
  cancel_.store(true);
  if (worker_.joinable()) worker_.join();
}

}  // namespace cv
