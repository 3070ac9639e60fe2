#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/framed_connection.h"
#include "net/json_util.h"

namespace cv {

class ServerClient;

// The service's shared state (the registries, the request-game check, the
// session to relay through, the handler threads); defined with the service.
class LocalIpcState;

// The local game-communication service: a TCP listener on 127.0.0.1 that
// admits the games of the signed-in player and relays their requests to the
// account server (RelaySession, ipc/game_relay.h), plus the registries that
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
 public:
  // A game that asked to sign in by name without an unclaimed launch of its
  // own: "" lets it in, any other text is sent to it as the refusal. Called
  // on handler threads, possibly several at once, with no lock held.
  using RequestGameCheck = std::function<std::string(const std::string& slug)>;
  // Fills `size` bytes with cryptographically secure random bytes; false
  // when the source cannot be read.
  using RandomSource = bool (*)(void* out, std::size_t size);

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
  // never set back. A hello that names a game is refused while it is false
  // (false initially). Any thread.
  void SetSignedIn(bool signedIn);
  bool IsSignedIn() const;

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

  // Serves a game connection that did not come through the listener (one
  // end of a socket pair, say) on the calling thread, exactly as a handler
  // thread serves an accepted one, and returns when it has ended. The
  // caller vouches for the peer: the same-user check is not made. Before
  // Start, every relayed request gets the error reply.
  void Serve(FramedConnection connection);

  // How many accepted game connections are open now, whether still waiting
  // for their hello or admitted. A connection counts until its handler has
  // closed it (its own launch token, if any, is removed before that).
  std::size_t OpenConnectionCount() const;

 private:
  void AcceptLoop();
  void StartHandler(FramedConnection connection);
  void JoinFinishedHandlers();

  // Shared with every handler thread, which keeps it alive for itself.
  const std::shared_ptr<LocalIpcState> state_;
  const std::uint16_t port_;
  // The shared session given to Start, if any; copied by every handler.
  std::shared_ptr<ServerClient> clientOwner_;
  Listener listener_;
  // Owned by the thread that calls Start and Stop.
  std::thread acceptThread_;
  std::atomic<bool> running_{false};
};

}  // namespace cv
