#include "storage/user_files.h"

#include <mbedtls/platform_util.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/data_protection.h"
#include "platform/folders.h"

namespace cv {
namespace {

constexpr char kDataFolderName[] = "CorvessaVevururovazLauncher";
constexpr char kGamesFolderName[] = "games";
constexpr char kSavedSignInFile[] = "saved_login.dat";
constexpr char kSeenListFile[] = "seen_achievements.txt";
constexpr char kSignInDescription[] = "Corvessa Vevururovaz Launcher sign-in";

void Wipe(std::string* s) {
  if (!s->empty()) {
    mbedtls_platform_zeroize(s->data(), s->size());
  }
  s->clear();
}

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

std::filesystem::path LauncherDataFolder() { return GamesFolder().parent_path(); }

std::filesystem::path TempFolder() { return platform::TempFolder(); }

std::optional<std::pair<std::string, std::string>> LoadSavedSignIn() {
  const std::filesystem::path file = DataFile(kSavedSignInFile);
  if (file.empty()) {
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (blob.empty()) {
    return std::nullopt;
  }
  std::string plaintext;
  if (!platform::UnprotectData(blob, kSignInDescription, &plaintext)) {
    return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> result;
  const std::size_t lf = plaintext.find('\n');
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
  Wipe(&plaintext);
  if (!sealed) {
    return false;
  }
  CreateDataFolder();
  const std::filesystem::path file = DataFile(kSavedSignInFile);
  if (file.empty()) {
    if (error != nullptr) {
      *error = "the per-user data folder is unknown";
    }
    return false;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    if (error != nullptr) {
      *error = "could not open " + file.string();
    }
    return false;
  }
  // The blob is sealed already; owner-only access just keeps it out of sight.
  std::error_code ec;
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  out.flush();
  if (!out.good()) {
    if (error != nullptr) {
      *error = "could not write " + file.string();
    }
    return false;
  }
  return true;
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
  std::ifstream in(file);
  if (!in.is_open()) {
    return seen;
  }
  std::string line;
  while (std::getline(in, line)) {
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
  std::ofstream out(file, std::ios::app);
  if (out.is_open()) {
    out << entry << '\n';
  }
}

}  // namespace cv
