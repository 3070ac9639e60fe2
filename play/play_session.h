#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "install/game_records.h"
#include "launch/game_process.h"
#include "net/json_util.h"

namespace cv {

class LocalIpcServer;
class ServerClient;

// The steps of a start long enough for the player to be told, reported in
// this order as each begins; a failure ends the sequence.
enum class PlayStep {
  CheckingBuild,    // the account server is asked for the game's current build
  Updating,         // the installed build differs from it: the update is installed first
  PreparingCompat,  // the player's Wine prefix is made for the first start (seconds)
};

// Why a start did not happen. None of them leaves anything of the launch
// registered with the local service (neither the intent nor a token).
enum class PlayFailure {
  NotInstalled,          // the game folder holds no program
  BuildUnavailable,      // no reply to the build check, or a reply announcing no build
  UpdateFailed,          // installing the update failed; the host's install has reported why
  NoProgramAfterUpdate,  // the update left no program to start
  // A Windows program and no Wine; the detail is the configured Wine program,
  // empty for the system's.
  NoCompatLayer,
  // The player's Wine prefix could not be made; the detail says why.
  CompatPrepare,
  NoToken,      // the local service issued no launch token, so nothing was started
  StartFailed,  // the game's process could not be created
};

struct PlayOutcome {
  std::optional<PlayFailure> failure;  // nothing: the game was started
  std::string detail;                  // a text for a person; empty unless the failure names one
  GameEntry game;                      // the entry's slug and name, for the caller's sentences
  std::string token;  // the started game's launch token; empty on failure or without a local service
};

// What a start asks of its caller while it runs. Every call comes on the
// thread that called PlaySession::Start, in the order of the steps.
class PlayHost {
 public:
  virtual ~PlayHost() = default;

  // `step` begins (before its work).
  virtual void Begin(PlayStep step) = 0;
  // Installs `build`, a build-info reply that announces a build, for the
  // catalogue entry `entry`; true when the game folder now holds it. A failure
  // has been reported by the install itself.
  virtual bool InstallUpdate(const Json& entry, const Json& build) = 0;
  // Returns once `finished` holds; it turns true on another thread. A window
  // keeps handling its events meanwhile. This default sleeps between looks.
  virtual void WaitUntil(const std::function<bool()>& finished);
};

// One start of a game on the player's request: the build check with the
// account server, the update when the installed build is not the server's
// (NeedsUpdate), the Wine step for Windows programs, the intent and launch
// token registered with the local service, and the program started and
// watched.
//
// Start runs on one thread (the GUI thread) and blocks it for the requests,
// the update and the Wine preparation; it keeps no state between calls.
class PlaySession {
 public:
  // `client` answers the build check and must outlive the session. `service`
  // may be empty: the game then starts without an intent or a token. `compat`
  // says how Windows programs start where they are not native.
  // `afterGameEnded` (may be empty) is called on the game's watcher thread
  // once the started game has ended and its token is removed; it must touch
  // no window.
  PlaySession(ServerClient& client, std::shared_ptr<LocalIpcServer> service, CompatSettings compat,
              std::function<void()> afterGameEnded);

  // Starts the game of the catalogue entry `entry` with `intent` as its
  // pending intent (handed to the service unchanged). On success the outcome
  // holds the launch token, registered until the game ends.
  PlayOutcome Start(const Json& entry, const Json& intent, PlayHost& host);

 private:
  ServerClient& client_;
  std::shared_ptr<LocalIpcServer> service_;
  CompatSettings compat_;
  std::function<void()> afterGameEnded_;
};

// The player's settings for Windows games where they are not native: the
// program named by launcher.cfg's "wine" (else the system's) and the prefix
// "wine-prefix" in the per-user data folder (none when that is unknown).
CompatSettings PlayerCompatSettings();

// The callable a started game's watcher thread runs when the game ends: it
// removes `token` from the service when the service still exists, then calls
// `then` (when not empty). Holds the service only weakly, so a running game
// does not keep the service listening after its owners let it go.
std::function<void()> MakeTokenRemovingCallback(std::weak_ptr<LocalIpcServer> service, std::string token,
                                                std::function<void()> then);

}  // namespace cv
