#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace cv {

// The per-user folders. Nothing here creates them; whoever first writes into
// a folder creates it. They keep no state and may be called from any thread.

// LocalAppData/CorvessaVevururovazLauncher/games; empty when the user's local
// application data folder cannot be determined.
std::filesystem::path GamesFolder();
// The parent of GamesFolder(): the folder of "launcher.cfg", the saved sign-in
// and the seen list. Empty when GamesFolder() is.
std::filesystem::path LauncherDataFolder();
// The system's temporary folder; empty when it cannot be determined, which the
// caller must treat as a failed operation.
std::filesystem::path TempFolder();

// The saved sign-in ("Remember me"): "saved_login.dat" in LauncherDataFolder(),
// holding only a blob sealed for the current user (see platform/
// data_protection.h) of user name + LF + password. Read and written on the GUI
// thread only; each call blocks for at most a few seconds on the keyring.

// The saved user name and password; nothing when the file is missing or empty,
// the blob does not open (another key, damaged, no keyring), or the plaintext
// has no LF or an empty part. The password may itself contain LF bytes.
std::optional<std::pair<std::string, std::string>> LoadSavedSignIn();

// Seals and writes the sign-in, creating LauncherDataFolder() when needed.
// False when it could not be sealed (no usable keyring: nothing is written,
// never anything in the clear) or the file could not be fully written.
bool SaveSignIn(const std::string& userName, const std::string& password, std::string* error = nullptr);

// Removes the saved sign-in; a missing file or any error is ignored.
void DeleteSavedSignIn();

// The seen list, "seen_achievements.txt" in LauncherDataFolder(): one entry
// (slug + ":" + achievement code) per line. The file only grows.
struct SeenAchievements {
  std::set<std::string> entries;
  bool anyRead = false;  // at least one entry was read
};

// The entries of the seen list; trailing CR and space characters of a line are
// ignored, empty lines skipped, duplicates collapse. Empty (anyRead false) when
// the file does not open.
SeenAchievements LoadSeenAchievements();

// Appends `entry` and a line end, creating LauncherDataFolder() when needed.
// Failures are silent.
void AppendSeenAchievement(const std::string& entry);

}  // namespace cv
