/*
 * Turns catalogue entries and build replies into plain records, and derives a game's folder,
 * archive path and installed mark from its slug. The mark closes the loop between installs:
 * NeedsUpdate compares the text read back from it with what RecordedVersion picks for a build.
 * GetInstallState consults the entry alone, so the two can disagree when a build names another
 * version than the catalogue.
 */
#include "install/game_records.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "launch/game_executable.h"
#include "platform/path_text.h"
#include "storage/user_files.h"

namespace cv {

GameEntry ReadGameEntry(const Json& entry) {
  GameEntry game;
  game.slug = JsonMember(entry, "slug", "");
  game.name = JsonMember<std::string>(entry, "name", game.slug);
  game.latestVersion = JsonMember(entry, "latest_version", "");
  return game;
}

BuildInfo ReadBuildInfo(const Json& reply) {
  BuildInfo build;
  build.url = JsonMember(reply, "url", "");
  build.checksum = JsonMember(reply, "checksum", "");
  build.version = JsonMember(reply, "version", "");
  return build;
}

bool BuildExists(const Json& reply) { return reply.is_object() && reply.contains("url"); }

bool IsPlainGameSlug(const std::string& slug) {
  if (slug.empty() || slug == "." || slug == "..") return false;
  // On Windows a colon can name a drive, and joining such a path would drop the games folder. NUL
  // needs its own search because the set is a C string, which ends at its first NUL.
  return slug.find_first_of("/\\:") == std::string::npos && slug.find('\0') == std::string::npos;
}

std::optional<std::string> GameFolder(const std::string& slug) {
  if (!IsPlainGameSlug(slug)) return std::nullopt;
  std::filesystem::path games = GamesFolder();
  if (games.empty()) return std::nullopt;
  return (games / platform::PathFromText(slug)).string();
}

std::string GameArchivePath(const std::string& gameFolder) { return gameFolder + ".zip"; }

std::string InstalledMarkPath(const std::string& gameFolder) {
  return (platform::PathFromText(gameFolder) / ".installed_version").string();
}

std::string ReadInstalledVersion(const std::string& gameFolder) {
  std::ifstream in(platform::PathFromText(InstalledMarkPath(gameFolder)), std::ios::binary);
  if (!in) return {};
  std::string line;
  // The mark is written in text mode but read as binary, so on Windows a CR stays at the end:
  // "1.4\r" becomes "1.4" below.
  std::getline(in, line, '\n');
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool WriteInstalledMark(const std::string& gameFolder, const std::string& version) {
  std::ofstream out(platform::PathFromText(InstalledMarkPath(gameFolder)), std::ios::out | std::ios::trunc);
  if (!out) return false;
  out << version << '\n';
  // Closing flushes the buffer, so a late write failure still shows in fail().
  out.close();
  return !out.fail();
}

std::string RecordedVersion(const GameEntry& game, const BuildInfo& build) {
  return RecordedVersionNeedsEntry(build) ? game.latestVersion : build.version;
}

bool RecordedVersionNeedsEntry(const BuildInfo& build) { return build.version.empty(); }

bool NeedsUpdate(const std::string& gameFolder, const GameEntry& game, const BuildInfo& build) {
  // With no version in the build and "2.1" in the entry, a mark of "2.1" gives false and a missing
  // mark gives true.
  return ReadInstalledVersion(gameFolder) != RecordedVersion(game, build);
}

InstallState GetInstallState(const Json& entry) {
  GameEntry game = ReadGameEntry(entry);
  auto folder = GameFolder(game.slug);
  if (!folder || !FindGameExecutable(*folder, game.slug)) return InstallState::NotInstalled;
  std::string installed = ReadInstalledVersion(*folder);
  if (!installed.empty() && !game.latestVersion.empty() && installed != game.latestVersion)
    return InstallState::UpdateAvailable;
  return InstallState::UpToDate;
}

}  // namespace cv
