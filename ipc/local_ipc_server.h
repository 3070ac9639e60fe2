#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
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

// The part of the local service that its handler threads use: the
// registries, the request-game check, the session to relay through, and the
// list of handler threads. Shared by the LocalIpcServer that owns it and by
// every handler thread, so that a handler which Stop did not wait for still
// finds all of it when its account-server request finally returns.
//
// Locks: three independent mutexes for the three registries, one for the
// handler list; no operation holds one while calling other code.
class LocalIpcState {
 public:
  using RequestGameCheck = std::function<std::string(const std::string& slug)>;
  // Fills `size` bytes with cryptographically secure random bytes; false
  // when the source cannot be read.
  using RandomSource = bool (*)(void* out, std::size_t size);

  LocalIpcState();

  std::atomic<bool> signed_in{false};

  void SetCatalogSlugs(std::vector<std::string> slugs);
  bool IsCatalogSlug(const std::string& slug) const;

  std::string IssueToken(const std::string& slug) { return RegisterNewToken(slug, false); }
  std::string IssueConnectionToken(const std::string& slug) { return RegisterNewToken(slug, true); }
  std::string ClaimToken(const std::string& slug);
  std::optional<std::string> FindTokenGame(const std::string& token) const;
  bool IsTokenRegistered(const std::string& token) const;
  void RemoveToken(const std::string& token);

  void SetIntent(const std::string& slug, Json value);
  std::optional<Json> TakeIntent(const std::string& slug);

  // The session to relay through (null before the first Start) and the
  // installed check (may be empty).
  ServerClient* client() const { return client_.load(); }
  const RequestGameCheck& requestGameCheck() const { return requestGameCheck_; }

  // For HandleClient: the connection's hello has been read (or its reading
  // failed), so it no longer counts against the limit of connections still
  // waiting for theirs.
  void HelloRead(const FramedConnection& connection);
  // For HandleClient: closes `connection` so that Stop can never shut down a
  // socket handle that has already been freed and reused.
  void CloseConnection(FramedConnection& connection);

 private:
  friend class LocalIpcServer;
  struct TokenEntry {
    std::string game;
    bool claimed = false;
  };
  struct Handler {
    std::thread thread;  // detached when Stop stopped waiting for it
    platform::SocketHandle socket = platform::kInvalidSocket;  // invalid once closed
    bool awaitingHello = true;
    bool finished = false;
  };

  std::string RegisterNewToken(const std::string& slug, bool claimed);
  void HelloReadLocked(Handler& h);

  // Written by Start before the accept thread exists; read by handlers.
  std::atomic<ServerClient*> client_{nullptr};
  // Set before Start, never changed while the service runs.
  RequestGameCheck requestGameCheck_;
  std::atomic<RandomSource> randomSource_;

  mutable std::mutex tokenMutex_;  // guards tokens_
  std::unordered_map<std::string, TokenEntry> tokens_;

  mutable std::mutex catalogMutex_;  // guards catalogSlugs_
  std::vector<std::string> catalogSlugs_;

  std::mutex intentMutex_;  // guards intents_
  std::unordered_map<std::string, Json> intents_;

  // Guards handlers_, every Handler in it and awaitingHello_. The accept
  // thread adds handlers and joins finished ones; a handler marks its hello
  // read, its socket closed and itself finished (notifying handlerDone_);
  // Stop shuts the open sockets down and joins, or detaches, the rest.
  std::mutex handlersMutex_;
  std::condition_variable handlerDone_;
  std::list<Handler> handlers_;
  std::size_t awaitingHello_ = 0;
};

// The local game-communication service: a TCP listener on 127.0.0.1 that
// admits the games of the signed-in player and relays their requests to the
// account server (HandleClient, ipc/game_relay.h), plus the registries that
// the handlers and the user interface consult: launch tokens, catalogue
// slugs and pending intents.
//
// Threads: Start, Stop and destruction come from one owning thread (the GUI
// thread). The accept thread is owned by the service and joined by Stop. One
// handler thread per admitted connection, also owned by the service: Stop
// shuts their connections down and joins them (see Stop for a handler that
// is waiting for the account server). The registry operations may be called
// from any thread.
//
// Only peers that run as this process's own operating-system user are
// admitted; any other connection is closed before its first frame is read,
// with nothing sent. So is a connection beyond kMaxAwaitingHello connections
// that have not yet sent their hello.
class LocalIpcServer {
  // Declared first: signed_in refers into it.
  const std::shared_ptr<LocalIpcState> state_;

 public:
  // A game that asked to sign in by name without an unclaimed launch of its
  // own: "" lets it in, any other text is sent to it as the refusal. Called
  // on handler threads, possibly several at once, with no lock held.
  using RequestGameCheck = LocalIpcState::RequestGameCheck;
  using RandomSource = LocalIpcState::RandomSource;

  static constexpr std::uint16_t kDefaultPort = 30001;
  // Connections still waiting for their hello beyond this many are closed
  // unread as they arrive.
  static constexpr std::size_t kMaxAwaitingHello = 256;
  // How long Stop waits for handlers that are inside an account-server
  // request, when it may leave them behind (see Stop).
  static constexpr std::chrono::milliseconds kStopWait{2000};

  // `port` is where Start listens; 0 lets the system choose (see port()).
  explicit LocalIpcServer(std::uint16_t port = kDefaultPort);
  // Stops the service first; returns at once when it was never started.
  ~LocalIpcServer();
  LocalIpcServer(const LocalIpcServer&) = delete;
  LocalIpcServer& operator=(const LocalIpcServer&) = delete;

  // Set to true by start-up once the player has signed in, before Start, and
  // never set back. A hello that names a game is refused while it is false.
  std::atomic<bool>& signed_in;

  // Install before Start; never changed while the service runs.
  void SetRequestGameCheck(RequestGameCheck check);
  // Replaces the operating system's random source for launch tokens (tests
  // make it fail with this). Call before Start.
  void SetRandomSource(RandomSource source);

  // Listens on 127.0.0.1 and starts the accept thread. `client` is the
  // signed-in account-server session the handlers relay through. False when
  // the socket library cannot be started or listening fails (typically: the
  // port is in use); nothing is left running then. Calling Start while the
  // service runs returns false.
  //
  // Given by reference, `client` must outlive every handler thread, so Stop
  // waits for all of them however long they take. Given shared, every
  // handler keeps it alive for itself, which lets Stop leave behind a
  // handler that the account server does not answer.
  bool Start(ServerClient& client);
  bool Start(std::shared_ptr<ServerClient> client);

  // Closes the listener and joins the accept thread, then shuts down every
  // open game connection and joins its handler thread. A handler in the
  // middle of an account-server request finishes that request first; with a
  // shared session, Stop waits for that at most kStopWait and leaves the
  // handler to end on its own (it keeps everything it uses alive, and ends
  // with the process at the latest). Does nothing when the service is not
  // running.
  void Stop();

  // The port the service listens on while running (the chosen one after
  // constructing with 0); the constructor's port otherwise.
  std::uint16_t port() const;
  bool running() const { return running_.load(); }

  // Replaces the catalogue slugs (catalogue order, non-empty slugs only).
  void SetCatalogSlugs(std::vector<std::string> slugs) { state_->SetCatalogSlugs(std::move(slugs)); }
  // Exact, case-sensitive membership in the catalogue slugs.
  bool IsCatalogSlug(const std::string& slug) const { return state_->IsCatalogSlug(slug); }

  // Registers a new unclaimed launch token for `slug` and returns it: 48
  // lowercase hexadecimal characters from the operating system's
  // cryptographic random source. "" (nothing registered) only when that
  // source cannot be read.
  std::string IssueToken(const std::string& slug) { return state_->IssueToken(slug); }
  // The same for a token that one game connection holds for itself: it is
  // registered as already claimed, so it admits only connections that
  // present it and never stands in for a launch in ClaimToken.
  std::string IssueConnectionToken(const std::string& slug) { return state_->IssueConnectionToken(slug); }
  // Claims one unclaimed token of `slug` and returns it, or "" when there is
  // none. A claimed token stays registered until RemoveToken.
  std::string ClaimToken(const std::string& slug) { return state_->ClaimToken(slug); }
  // The game a registered token was issued for, claimed or not.
  std::optional<std::string> FindTokenGame(const std::string& token) const { return state_->FindTokenGame(token); }
  // False for "" and for tokens not (or no longer) registered.
  bool IsTokenRegistered(const std::string& token) const { return state_->IsTokenRegistered(token); }
  // Unknown tokens are ignored.
  void RemoveToken(const std::string& token) { state_->RemoveToken(token); }

  // Stores `value` as the pending intent of `slug` when it is an object with
  // at least one member; anything else (null, {}, other types) clears it.
  void SetIntent(const std::string& slug, Json value) { state_->SetIntent(slug, std::move(value)); }
  // Removes and returns the pending intent of `slug`, if any.
  std::optional<Json> TakeIntent(const std::string& slug) { return state_->TakeIntent(slug); }

  // What HandleClient works on.
  LocalIpcState& state() { return *state_; }

 private:
  void AcceptLoop();
  void StartHandler(FramedConnection connection);
  void JoinFinishedHandlers();

  const std::uint16_t port_;
  // The shared session given to Start, if any; copied by every handler.
  std::shared_ptr<ServerClient> clientOwner_;
  Listener listener_;
  // Owned by the thread that calls Start and Stop.
  std::thread acceptThread_;
  std::atomic<bool> running_{false};
};

}  // namespace cv
