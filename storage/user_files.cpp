/*
 * Keeps two small per-user files, a sealed sign-in and a plain-text list, in one folder under the
 * user's local application data. Paths are rebuilt on each call, and an empty path means the
 * folder is unknown, so the operation stops before it touches a file. Reads are size-limited and
 * refuse links, while writes hand the complete new content to ReplaceSmallFile. The sign-in is
 * sealed before it is written and opened after it is read, and the joined plaintext is wiped as
 * soon as it has served.
 */
#include "storage/user_files.h"

#include <mbedtls/platform_util.h>

#include <system_error>
#include <vector>

#include "platform/data_protection.h"
#include "platform/folders.h"
#include "platform/small_files.h"

namespace cv {
namespace {

// Part of every path built here, so changing it moves the games, the sign-in and the seen list
// together and leaves existing ones behind.
constexpr char kDataFolderName[] = "CorvessaVevururovazLauncher";
constexpr char kGamesFolderName[] = "games";
constexpr char kSavedSignInFile[] = "saved_login.dat";
constexpr char kSeenListFile[] = "seen_achievements.txt";
// Passed both when sealing and when opening, so the two calls agree on the text.
constexpr char kSignInDescription[] = "Corvessa Vevururovaz Launcher sign-in";

// Far above what either file holds in use: a sealed sign-in is a few hundred
// bytes, a seen list some tens of bytes per achievement.
constexpr std::size_t kMaxSavedSignInBytes = 64 * 1024;
constexpr std::size_t kMaxSeenListBytes = 4 * 1024 * 1024;

// clear() alone leaves the characters in the buffer, and a plain memset before it could be
// optimised away. The size must be read before clearing.
void Wipe(std::string* s) {
  if (!s->empty()) {
    mbedtls_platform_zeroize(s->data(), s->size());
  }
  s->clear();
}

// Errors are dropped here because the write that follows fails by itself when the folder is
// absent.
void CreateDataFolder() {
  const std::filesystem::path folder = LauncherDataFolder();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
}

std::filesystem::path DataFile(const char* name) {
  const std::filesystem::path folder = LauncherDataFolder();
  return folder.empty() ? std::filesystem::path() : folder / name;
}

}  // namespace

std::filesystem::path GamesFolder() {
  const std::filesystem::path base = platform::LocalAppData();
  if (base.empty()) {
    return {};
  }
  return base / kDataFolderName / kGamesFolderName;
}

// The parent of an empty path is empty, so an unknown base folder stays recognisable.
std::filesystem::path LauncherDataFolder() { return GamesFolder().parent_path(); }

std::filesystem::path TempFolder() { return platform::TempFolder(); }

std::optional<std::pair<std::string, std::string>> LoadSavedSignIn() {
  const std::filesystem::path file = DataFile(kSavedSignInFile);
  if (file.empty()) {
    return std::nullopt;
  }
  // These files are the launcher's own: a link, a folder, a device or an
  // oversized file in their place is no saved sign-in.
  platform::SmallFileRead read =
      platform::ReadSmallFile(file, kMaxSavedSignInBytes, platform::LinkRule::kRefuse);
  if (read.status != platform::SmallFileStatus::kRead || read.content.empty()) {
    return std::nullopt;
  }
  const std::vector<std::uint8_t> blob(read.content.begin(), read.content.end());
  std::string plaintext;
  if (!platform::UnprotectData(blob, kSignInDescription, &plaintext)) {
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> result;
  const std::size_t lf = plaintext.find('\n');
  // With "ann\npw", lf is 3 and the parts are "ann" and "pw". "\npw" fails lf > 0, and "ann\n"
  // fails because lf + 1 equals the size.
  if (lf != std::string::npos && lf > 0 && lf + 1 < plaintext.size()) {
    result.emplace(plaintext.substr(0, lf), plaintext.substr(lf + 1));
  }
  Wipe(&plaintext);
  return result;
}

bool SaveSignIn(const std::string& userName, const std::string& password, std::string* error) {
  std::string plaintext = userName + '\n' + password;
  std::vector<std::uint8_t> blob;
  const bool sealed = platform::ProtectData(plaintext, kSignInDescription, &blob, error);
  // Wiped before the result is tested, so a failed seal leaves no plaintext behind either.
  Wipe(&plaintext);
  if (!sealed) {
    return false;
  }
  // Comes after sealing, so a failed seal creates no folder.
  CreateDataFolder();
  const std::filesystem::path file = DataFile(kSavedSignInFile);
  if (file.empty()) {
    if (error != nullptr) {
      *error = "the per-user data folder is unknown";
    }
    return false;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  return platform::ReplaceSmallFile(file, bytes, error);
}

void DeleteSavedSignIn() {
  const std::filesystem::path file = DataFile(kSavedSignInFile);
  if (!file.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

SeenAchievements LoadSeenAchievements() {
  SeenAchievements seen;
  const std::filesystem::path file = DataFile(kSeenListFile);
  if (file.empty()) {
    return seen;
  }
  const platform::SmallFileRead read =
      platform::ReadSmallFile(file, kMaxSeenListBytes, platform::LinkRule::kRefuse);
  if (read.status != platform::SmallFileStatus::kRead) {
    return seen;
  }
  std::size_t pos = 0;
  // For "a\r\nb" the first pass takes "a\r" and trims it to "a", and the second takes "b" up to
  // the end of the text.
  while (pos < read.content.size()) {
    std::size_t end = read.content.find('\n', pos);
    if (end == std::string::npos) {
      end = read.content.size();
    }
    std::string line = read.content.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.pop_back();
    }
    if (!line.empty()) {
      seen.entries.insert(line);
    }
  }
  seen.anyRead = !seen.entries.empty();
  return seen;
}

void AppendSeenAchievement(const std::string& entry) {
  CreateDataFolder();
  const std::filesystem::path file = DataFile(kSeenListFile);
  if (file.empty()) {
    return;
  }
  // Appending is a rewrite of the whole list under its name, so an entry is
  // never written through a link and a cut-off write never damages the list.
  platform::SmallFileRead read =
      platform::ReadSmallFile(file, kMaxSeenListBytes, platform::LinkRule::kRefuse);
  // Only a missing file starts a new list. After any other failure a write would replace the
  // existing entries with this single one.
  if (read.status == platform::SmallFileStatus::kMissing) {
    read.content.clear();
  } else if (read.status != platform::SmallFileStatus::kRead) {
    return;
  }
  std::string content = std::move(read.content);
  // Without this, a last line lacking its LF would merge with the new entry.
  if (!content.empty() && content.back() != '\n') {
    content += '\n';
  }
  content += entry;
  content += '\n';
  platform::ReplaceSmallFile(file, content);
}

}  // namespace cv
