/*
 * Weighs an installed game against the server's build, going from local files to the build reply
 * and, if needed, the catalogue; a callable turns the result into a sign-in answer.
 */
#include "play/game_update_check.h"

#include <optional>
#include <utility>

#include "client/server_client.h"
#include "install/game_records.h"
#include "launch/game_executable.h"
#include "net/json_util.h"

namespace cv {

bool InstalledGameNeedsUpdate(ServerClient& client, const std::string& slug) {
  std::optional<std::string> folder = GameFolder(slug);
  if (!folder || !FindGameExecutable(*folder, slug)) return false;
  std::optional<Json> build = client.GetBuildInfo(slug, kBuildPlatform);
  if (!build || !BuildExists(*build)) return false;
  GameEntry game;
  // The slug alone is enough when the build needs no catalogue entry, which saves a second
  // request.
  game.slug = slug;
  const BuildInfo info = ReadBuildInfo(*build);
  if (RecordedVersionNeedsEntry(info)) {
    std::optional<Json> games = client.GetGames();
    // Points into `games`, so the entry must be read before this block ends and frees the reply.
    const Json* listed = nullptr;
    if (games && games->is_array()) {
      for (const Json& entry : *games) {
        if (JsonMember(entry, "slug", "") == slug) {
          listed = &entry;
          break;
        }
      }
    }
    if (listed == nullptr) return false;
    game = ReadGameEntry(*listed);
  }
  return NeedsUpdate(*folder, game, info);
}

std::function<std::string(const std::string&)> MakeUpdateRefusingCheck(
    std::shared_ptr<ServerClient> client, std::function<void(const std::string&)> restart) {
  return [client = std::move(client), restart = std::move(restart)](const std::string& slug) -> std::string {
    if (!InstalledGameNeedsUpdate(*client, slug)) return "";
    // Runs before the refusal is returned, and again on a repeated sign-in, since no earlier call
    // is remembered here.
    if (restart) restart(slug);
    return kUpdateRefusal;
  };
}

}  // namespace cv
