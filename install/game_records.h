#pragma once

#include <optional>
#include <string>

#include "net/json_util.h"

namespace cv {

// The members of a catalogue game entry the launcher reads; each is the
// member's string value, or the default when it is missing or not a string.
struct GameEntry {
  std::string slug;           // default ""
  std::string name;           // default: the slug
  std::string latestVersion;  // "latest_version", default ""
};
GameEntry ReadGameEntry(const Json& entry);

// The members of a build-info reply the launcher reads, with "" as default.
// An empty checksum means the download is not checked; an empty version means
// the install records the entry's latest_version instead.
struct BuildInfo {
  std::string url;
  std::string checksum;  // 64 lowercase hexadecimal characters, compared byte for byte
  std::string version;
};
BuildInfo ReadBuildInfo(const Json& reply);

// True when a build-info reply announces a build: it is an object holding a
// "url" member, whatever that member's value.
bool BuildExists(const Json& reply);

// Whether `slug` may name a folder of its own under the games folder: not
// empty, not "." or "..", and holding no path separator and no colon.
bool IsPlainGameSlug(const std::string& slug);

// The folder a game is installed into: the games folder joined with the slug.
// Nothing for a slug IsPlainGameSlug refuses, so no entry of the catalogue can
// lead outside the games folder. Nothing is created.
std::optional<std::string> GameFolder(const std::string& slug);

// Where the archive is downloaded while installing: beside the game folder,
// named after it with ".zip" appended.
std::string GameArchivePath(const std::string& gameFolder);

// The installed mark inside a game folder, ".installed_version".
std::string InstalledMarkPath(const std::string& gameFolder);

// The first line of the installed mark without trailing CR and space
// characters (leading spaces stay); empty when the mark is missing or
// unreadable.
std::string ReadInstalledVersion(const std::string& gameFolder);

// Writes the installed mark, truncating an old one, as `version` followed by a
// line end. False when the mark could not be written.
bool WriteInstalledMark(const std::string& gameFolder, const std::string& version);

// The version an installation of `build` for `game` records in the installed
// mark: the build's version, or the entry's latest_version when the build
// names none (missing or empty).
std::string RecordedVersion(const GameEntry& game, const BuildInfo& build);

// The update rule of play and of games that sign in on their own: true when
// the game installed in `gameFolder` must be updated to `build` before it
// runs. That is when its installed mark differs, byte for byte and with no
// version ordering, from RecordedVersion(game, build), the version that
// installing `build` writes; both sides take the same fallback, so a build
// without a version is installed once, not at every start. A missing or empty
// mark differs from every non-empty version. Reads the mark only (whether a
// program exists is the caller's question); keeps no state; any thread.
bool NeedsUpdate(const std::string& gameFolder, const GameEntry& game, const BuildInfo& build);

// Whether RecordedVersion(game, build), and so NeedsUpdate, depends on the
// catalogue entry: true exactly when the build names no version. A caller
// that knows only the slug needs the entry then, and only then. Pure.
bool RecordedVersionNeedsEntry(const BuildInfo& build);

enum class InstallState { NotInstalled = 0, UpdateAvailable = 1, UpToDate = 2 };

// The games list's classification: NotInstalled when the game's folder holds
// no program (or the slug is refused); UpdateAvailable when both the
// installed version and the entry's latest_version are non-empty and differ
// byte for byte; UpToDate otherwise. Only the catalogue is known here, so a
// missing mark or latest_version shows as UpToDate; whether a start installs
// the server's build first is NeedsUpdate's answer. Reads the disk, keeps no
// state; any thread.
InstallState GetInstallState(const Json& entry);

}  // namespace cv
