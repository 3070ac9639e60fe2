#include "play/play_session.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "client/server_client.h"
#include "ipc/local_ipc_server.h"
#include "launch/game_executable.h"
#include "platform/path_text.h"
#include "storage/settings.h"
#include "storage/user_files.h"

namespace cv {
namespace {

std::optional<std::string> FindProgram(const std::string& slug) {
  std::optional<std::string> folder = GameFolder(slug);
  if (!folder) return std::nullopt;
  return FindGameExecutable(*folder, slug);
}

PlayOutcome Failed(PlayFailure failure, const GameEntry& game, std::string detail = {}) {
  PlayOutcome outcome;
  outcome.failure = failure;
  outcome.detail = std::move(detail);
  outcome.game = game;
  return outcome;
}

}  // namespace

void PlayHost::WaitUntil(const std::function<bool()>& finished) {
  while (!finished()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

PlaySession::PlaySession(ServerClient& client, std::shared_ptr<LocalIpcServer> service, CompatSettings compat,
                         std::function<void()> afterGameEnded)
    : client_(client),
      service_(std::move(service)),
      compat_(std::move(compat)),
      afterGameEnded_(std::move(afterGameEnded)) {}

PlayOutcome PlaySession::Start(const Json& entry, const Json& intent, PlayHost& host) {
  const GameEntry game = ReadGameEntry(entry);
  std::optional<std::string> program = FindProgram(game.slug);
  if (!program) return Failed(PlayFailure::NotInstalled, game);
  // A program was found, so the slug names a folder.
  const std::string folder = *GameFolder(game.slug);

  host.Begin(PlayStep::CheckingBuild);
  std::optional<Json> build = client_.GetBuildInfo(game.slug, kBuildPlatform);
  if (!build || !BuildExists(*build)) return Failed(PlayFailure::BuildUnavailable, game);

  if (NeedsUpdate(folder, game, ReadBuildInfo(*build))) {
    host.Begin(PlayStep::Updating);
    if (!host.InstallUpdate(entry, *build)) return Failed(PlayFailure::UpdateFailed, game);
    program = FindProgram(game.slug);
    if (!program) return Failed(PlayFailure::NoProgramAfterUpdate, game);
  }

  // A Windows program where those are not native needs Wine, and its first
  // start waits for the player's prefix; nothing is registered until that is
  // settled.
  switch (CheckGameStart(*program, compat_)) {
    case GameStartNeed::kNothing:
      break;
    case GameStartNeed::kNoCompatLayer:
      return Failed(PlayFailure::NoCompatLayer, game, compat_.runner);
    case GameStartNeed::kFirstUse: {
      host.Begin(PlayStep::PreparingCompat);
      // The prefix is made on a thread of its own while the host keeps its
      // window alive; the worker is joined before anything else happens.
      std::atomic<bool> done{false};
      bool prepared = false;
      std::string error;
      std::thread worker([&] {
        prepared = PrepareCompatLayer(compat_, &error);
        done.store(true);
      });
      host.WaitUntil([&done] { return done.load(); });
      worker.join();
      if (!prepared) return Failed(PlayFailure::CompatPrepare, game, error);
      break;
    }
  }

  std::string token;
  if (service_) {
    service_->SetIntent(game.slug, intent);
    token = service_->IssueToken(game.slug);
  }
  // Without a launch token the service could not tell this start from any
  // other program's connection: the game is not started then.
  const bool tokenMissing = service_ && token.empty();
  const std::string workingFolder = platform::PathFromText(*program).parent_path().string();
  if (!tokenMissing &&
      StartGameProcess(*program, workingFolder, MakeTokenRemovingCallback(service_, token, afterGameEnded_),
                       compat_)) {
    PlayOutcome outcome;
    outcome.game = game;
    outcome.token = token;
    return outcome;
  }
  if (service_) {
    service_->RemoveToken(token);
    service_->TakeIntent(game.slug);
  }
  return Failed(tokenMissing ? PlayFailure::NoToken : PlayFailure::StartFailed, game);
}

CompatSettings PlayerCompatSettings() {
  CompatSettings compat;
  compat.runner = WineProgram();
  const std::filesystem::path data = LauncherDataFolder();
  if (!data.empty()) compat.prefix = (data / "wine-prefix").string();
  return compat;
}

std::function<void()> MakeTokenRemovingCallback(std::weak_ptr<LocalIpcServer> service, std::string token,
                                                std::function<void()> then) {
  return [service = std::move(service), token = std::move(token), then = std::move(then)]() {
    if (std::shared_ptr<LocalIpcServer> live = service.lock()) live->RemoveToken(token);
    if (then) then();
  };
}

}  // namespace cv
