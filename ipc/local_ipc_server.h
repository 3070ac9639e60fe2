#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/framed_connection.h"
#include "net/json_util.h"

namespace cv {

class ServerClient;

// The local game-communication service: a TCP listener on 127.0.0.1 that
// admits the games of the signed-in player and relays their requests to the
// account server (HandleClient, ipc/game_relay.h), plus the registries that
// the handlers and the user interface consult: launch tokens, catalogue
// slugs and pending intents.
//
// Threads: Start, Stop and destruction come from one owning thread (the GUI
// thread). The accept thread is owned by the service and joined by Stop. One
// handler thread per admitted connection, also owned by the service: Stop
// shuts their connections down and joins them, so the service outlives
// every handler. The registry operations may be called from any thread.
//
// Only peers that run as this process's own operating-system user are
// admitted; any other connection is closed before its first frame is read,
// with nothing sent.
class LocalIpcServer {
 public:
  // A game that asked to sign in by name without an unclaimed launch of its
  // own: "" lets it in, any other text is sent to it as the refusal. Called
  // on handler threads, possibly several at once, with no lock held.
  using RequestGameCheck = std::function<std::string(const std::string& slug)>;

  static constexpr std::uint16_t kDefaultPort = 30001;

  // `port` is where Start listens; 0 lets the system choose (see port()).
  explicit LocalIpcServer(std::uint16_t port = kDefaultPort);
  // Stops the service first; returns at once when it was never started.
  ~LocalIpcServer();
  LocalIpcServer(const LocalIpcServer&) = delete;
  LocalIpcServer& operator=(const LocalIpcServer&) = delete;

  // Set to true by start-up once the player has signed in, before Start, and
  // never set back. A hello that names a game is refused while it is false.
  std::atomic<bool> signed_in{false};

  // Install before Start; never changed while the service runs.
  void SetRequestGameCheck(RequestGameCheck check);

  // Listens on 127.0.0.1 and starts the accept thread. `client` is the
  // signed-in account-server session the handlers relay through; it must
  // outlive the service. False when the socket library cannot be started or
  // listening fails (typically: the port is in use); nothing is left running
  // then. Calling Start while the service runs returns false.
  bool Start(ServerClient& client);

  // Closes the listener and joins the accept thread, then shuts down every
  // open game connection and joins its handler thread. A handler in the
  // middle of an account-server request finishes that request first. Does
  // nothing when the service is not running.
  void Stop();

  // The port the service listens on while running (the chosen one after
  // constructing with 0); the constructor's port otherwise.
  std::uint16_t port() const;
  bool running() const { return running_.load(); }

  // Replaces the catalogue slugs (catalogue order, non-empty slugs only).
  void SetCatalogSlugs(std::vector<std::string> slugs);
  // Exact, case-sensitive membership in the catalogue slugs.
  bool IsCatalogSlug(const std::string& slug) const;

  // Registers a new unclaimed launch token for `slug` and returns it: 48
  // lowercase hexadecimal characters from the operating system's
  // cryptographic random source. "" (nothing registered) only when that
  // source cannot be read.
  std::string IssueToken(const std::string& slug);
  // The same for a token that one game connection holds for itself: it is
  // registered as already claimed, so it admits only connections that
  // present it and never stands in for a launch in ClaimToken.
  std::string IssueConnectionToken(const std::string& slug);
  // Claims one unclaimed token of `slug` and returns it, or "" when there is
  // none. A claimed token stays registered until RemoveToken.
  std::string ClaimToken(const std::string& slug);
  // The game a registered token was issued for, claimed or not.
  std::optional<std::string> FindTokenGame(const std::string& token) const;
  // False for "" and for tokens not (or no longer) registered.
  bool IsTokenRegistered(const std::string& token) const;
  // Unknown tokens are ignored.
  void RemoveToken(const std::string& token);

  // Stores `value` as the pending intent of `slug` when it is an object with
  // at least one member; anything else (null, {}, other types) clears it.
  void SetIntent(const std::string& slug, Json value);
  // Removes and returns the pending intent of `slug`, if any.
  std::optional<Json> TakeIntent(const std::string& slug);

  // For HandleClient: the session to relay through (null before Start) and
  // the installed check (may be empty).
  ServerClient* client() const { return client_.load(); }
  const RequestGameCheck& requestGameCheck() const { return requestGameCheck_; }

  // For HandleClient: closes `connection` so that Stop can never shut down a
  // socket handle that has already been freed and reused.
  void CloseConnection(FramedConnection& connection);

 private:
  struct TokenEntry {
    std::string game;
    bool claimed = false;
  };
  struct Handler {
    std::thread thread;
    platform::SocketHandle socket = platform::kInvalidSocket;  // invalid once closed
    bool finished = false;
  };

  std::string RegisterNewToken(const std::string& slug, bool claimed);
  void AcceptLoop();
  void StartHandler(FramedConnection connection);
  void JoinFinishedHandlers();

  const std::uint16_t port_;
  // Set by Start before the accept thread exists; read by handlers.
  std::atomic<ServerClient*> client_{nullptr};
  Listener listener_;
  // Owned by the thread that calls Start and Stop.
  std::thread acceptThread_;
  std::atomic<bool> running_{false};
  RequestGameCheck requestGameCheck_;

  mutable std::mutex tokenMutex_;  // guards tokens_
  std::unordered_map<std::string, TokenEntry> tokens_;

  mutable std::mutex catalogMutex_;  // guards catalogSlugs_
  std::vector<std::string> catalogSlugs_;

  std::mutex intentMutex_;  // guards intents_
  std::unordered_map<std::string, Json> intents_;

  // Guards handlers_ and every Handler in it. The accept thread adds
  // handlers and joins finished ones; a handler marks its socket closed and
  // itself finished; Stop shuts the open sockets down and joins the rest.
  std::mutex handlersMutex_;
  std::list<Handler> handlers_;
};

}  // namespace cv
