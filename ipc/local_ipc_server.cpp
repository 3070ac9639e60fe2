#include "ipc/local_ipc_server.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "ipc/game_relay.h"
#include "platform/peer_identity.h"
#include "platform/random.h"

namespace cv {
namespace {

constexpr int kListenBacklog = 32;
constexpr std::size_t kTokenBytes = 24;  // 48 hexadecimal characters

}  // namespace

// ---- the shared state ----

// The part of the local service that its handler threads use: the
// registries, the request-game check, the session to relay through, and the
// list of handler threads. Shared by the LocalIpcServer that owns it and by
// every handler thread, so that a handler which Stop did not wait for still
// finds all of it when its account-server request finally returns. Handlers
// see it only as their RelayHost.
//
// Locks: three independent mutexes for the three registries, one for the
// handler list; no operation holds one while calling other code.
class LocalIpcState final : public RelayHost {
 public:
  using RequestGameCheck = LocalIpcServer::RequestGameCheck;
  using RandomSource = LocalIpcServer::RandomSource;

  LocalIpcState() : randomSource_(&platform::RandomBytes) {}

  void SetCatalogSlugs(std::vector<std::string> slugs);
  bool IsCatalogSlug(const std::string& slug) const override;

  std::string IssueToken(const std::string& slug) { return RegisterNewToken(slug, false); }
  std::string IssueConnectionToken(const std::string& slug) override { return RegisterNewToken(slug, true); }
  std::string ClaimToken(const std::string& slug) override;
  std::optional<std::string> FindTokenGame(const std::string& token) const override;
  bool IsTokenRegistered(const std::string& token) const;
  void RemoveToken(const std::string& token) override;

  void SetIntent(const std::string& slug, Json value);
  std::optional<Json> TakeIntent(const std::string& slug) override;

  ServerClient* Client() const override { return client_.load(); }
  bool IsSignedIn() const override { return signedIn_.load(); }
  std::string CheckRequestGame(const std::string& slug) const override {
    return requestGameCheck_ ? requestGameCheck_(slug) : std::string();
  }
  void HelloRead(const FramedConnection& connection) override;
  void CloseConnection(FramedConnection& connection) override;

 private:
  friend class LocalIpcServer;
  struct TokenEntry {
    std::string game;
    bool claimed = false;
  };
  struct Handler {
    std::thread thread;                                        // detached when Stop stopped waiting for it
    platform::SocketHandle socket = platform::kInvalidSocket;  // invalid once closed
    bool awaitingHello = true;
    bool finished = false;
  };

  std::string RegisterNewToken(const std::string& slug, bool claimed);
  void HelloReadLocked(Handler& h);

  std::atomic<bool> signedIn_{false};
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
  mutable std::mutex handlersMutex_;
  std::condition_variable handlerDone_;
  std::list<Handler> handlers_;
  std::size_t awaitingHello_ = 0;
};

void LocalIpcState::HelloRead(const FramedConnection& connection) {
  const platform::SocketHandle socket = connection.socket();
  if (socket == platform::kInvalidSocket) return;
  std::lock_guard<std::mutex> lock(handlersMutex_);
  for (Handler& h : handlers_) {
    if (h.socket == socket) HelloReadLocked(h);
  }
}

void LocalIpcState::HelloReadLocked(Handler& h) {
  if (!h.awaitingHello) return;
  h.awaitingHello = false;
  --awaitingHello_;
}

void LocalIpcState::CloseConnection(FramedConnection& connection) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  const platform::SocketHandle socket = connection.socket();
  if (socket != platform::kInvalidSocket) {
    for (Handler& h : handlers_) {
      if (h.socket == socket) {
        HelloReadLocked(h);
        h.socket = platform::kInvalidSocket;
      }
    }
  }
  connection.Close();
}

void LocalIpcState::SetCatalogSlugs(std::vector<std::string> slugs) {
  std::lock_guard<std::mutex> lock(catalogMutex_);
  catalogSlugs_ = std::move(slugs);
}

bool LocalIpcState::IsCatalogSlug(const std::string& slug) const {
  std::lock_guard<std::mutex> lock(catalogMutex_);
  for (const std::string& s : catalogSlugs_) {
    if (s == slug) return true;
  }
  return false;
}

std::string LocalIpcState::RegisterNewToken(const std::string& slug, bool claimed) {
  unsigned char bytes[kTokenBytes];
  if (!randomSource_.load()(bytes, sizeof(bytes))) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * kTokenBytes);
  for (unsigned char b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0f]);
  }
  std::lock_guard<std::mutex> lock(tokenMutex_);
  tokens_[token] = TokenEntry{slug, claimed};
  return token;
}

std::string LocalIpcState::ClaimToken(const std::string& slug) {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  for (auto& [token, entry] : tokens_) {
    if (!entry.claimed && entry.game == slug) {
      entry.claimed = true;
      return token;
    }
  }
  return std::string();
}

std::optional<std::string> LocalIpcState::FindTokenGame(const std::string& token) const {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second.game;
}

bool LocalIpcState::IsTokenRegistered(const std::string& token) const {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> lock(tokenMutex_);
  return tokens_.count(token) != 0;
}

void LocalIpcState::RemoveToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  tokens_.erase(token);
}

void LocalIpcState::SetIntent(const std::string& slug, Json value) {
  std::lock_guard<std::mutex> lock(intentMutex_);
  if (value.is_object() && !value.empty()) {
    intents_[slug] = std::move(value);
  } else {
    intents_.erase(slug);
  }
}

std::optional<Json> LocalIpcState::TakeIntent(const std::string& slug) {
  std::lock_guard<std::mutex> lock(intentMutex_);
  auto it = intents_.find(slug);
  if (it == intents_.end()) return std::nullopt;
  Json value = std::move(it->second);
  intents_.erase(it);
  return value;
}

// ---- the service ----

LocalIpcServer::LocalIpcServer(std::uint16_t port) : state_(std::make_shared<LocalIpcState>()), port_(port) {}

LocalIpcServer::~LocalIpcServer() { Stop(); }

void LocalIpcServer::SetRequestGameCheck(RequestGameCheck check) {
  state_->requestGameCheck_ = std::move(check);
}

void LocalIpcServer::SetRandomSource(RandomSource source) { state_->randomSource_.store(source); }

void LocalIpcServer::SetSignedIn(bool signedIn) { state_->signedIn_.store(signedIn); }

bool LocalIpcServer::IsSignedIn() const { return state_->signedIn_.load(); }

void LocalIpcServer::SetCatalogSlugs(std::vector<std::string> slugs) {
  state_->SetCatalogSlugs(std::move(slugs));
}

bool LocalIpcServer::IsCatalogSlug(const std::string& slug) const { return state_->IsCatalogSlug(slug); }

std::string LocalIpcServer::IssueToken(const std::string& slug) { return state_->IssueToken(slug); }

std::string LocalIpcServer::IssueConnectionToken(const std::string& slug) {
  return state_->IssueConnectionToken(slug);
}

std::string LocalIpcServer::ClaimToken(const std::string& slug) { return state_->ClaimToken(slug); }

std::optional<std::string> LocalIpcServer::FindTokenGame(const std::string& token) const {
  return state_->FindTokenGame(token);
}

bool LocalIpcServer::IsTokenRegistered(const std::string& token) const {
  return state_->IsTokenRegistered(token);
}

void LocalIpcServer::RemoveToken(const std::string& token) { state_->RemoveToken(token); }

void LocalIpcServer::SetIntent(const std::string& slug, Json value) {
  state_->SetIntent(slug, std::move(value));
}

std::optional<Json> LocalIpcServer::TakeIntent(const std::string& slug) { return state_->TakeIntent(slug); }

void LocalIpcServer::Serve(FramedConnection connection) {
  const std::shared_ptr<LocalIpcState> state = state_;
  HandleClient(*state, std::move(connection));
}

std::size_t LocalIpcServer::OpenConnectionCount() const {
  std::lock_guard<std::mutex> lock(state_->handlersMutex_);
  std::size_t open = 0;
  for (const LocalIpcState::Handler& h : state_->handlers_) {
    if (h.socket != platform::kInvalidSocket) ++open;
  }
  return open;
}

bool LocalIpcServer::Start(std::shared_ptr<ServerClient> client) {
  if (!client || running_.load() || acceptThread_.joinable()) return false;
  ServerClient& session = *client;
  clientOwner_ = std::move(client);
  return Start(session);
}

bool LocalIpcServer::Start(ServerClient& client) {
  if (running_.load() || acceptThread_.joinable()) return false;
  if (clientOwner_.get() != &client) clientOwner_.reset();
  state_->client_.store(&client);
  if (!NetworkStartup()) return false;
  if (!Listen(listener_, "127.0.0.1", port_, kListenBacklog)) return false;
  running_.store(true);
  try {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error&) {
    running_.store(false);
    listener_.Close();
    return false;
  }
  return true;
}

void LocalIpcServer::Stop() {
  if (!running_.exchange(false)) return;
  listener_.Close();
  if (acceptThread_.joinable()) acceptThread_.join();

  LocalIpcState& s = *state_;
  std::unique_lock<std::mutex> lock(s.handlersMutex_);
  // Under the lock no handler can free its socket, so every handle shut
  // down here still belongs to that handler's connection.
  for (LocalIpcState::Handler& h : s.handlers_) platform::ShutdownSocket(h.socket);
  auto allFinished = [&s] {
    for (const LocalIpcState::Handler& h : s.handlers_) {
      if (!h.finished && h.thread.joinable()) return false;
    }
    return true;
  };
  if (clientOwner_) {
    // Every handler holds the state and the session for itself: the ones
    // still inside an account-server request after the wait may be left.
    s.handlerDone_.wait_for(lock, kStopWait, allFinished);
  } else {
    s.handlerDone_.wait(lock, allFinished);
  }
  std::list<LocalIpcState::Handler> finished;
  for (auto it = s.handlers_.begin(); it != s.handlers_.end();) {
    auto next = std::next(it);
    if (it->finished) {
      finished.splice(finished.end(), s.handlers_, it);
    } else if (it->thread.joinable()) {
      // Stays listed (detached) until it marks itself finished.
      it->thread.detach();
    }
    it = next;
  }
  lock.unlock();
  for (LocalIpcState::Handler& h : finished) {
    if (h.thread.joinable()) h.thread.join();
  }
}

std::uint16_t LocalIpcServer::port() const {
  std::uint16_t bound = listener_.LocalPort();
  return bound != 0 ? bound : port_;
}

void LocalIpcServer::AcceptLoop() {
  while (running_.load()) {
    std::optional<FramedConnection> connection = Accept(listener_);
    JoinFinishedHandlers();
    if (!connection) {
      // Stop closes the listener, so a failed accept is normally the end.
      // Otherwise (out of descriptors, say) keep trying without spinning.
      if (running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!running_.load()) break;
    if (!platform::IsPeerSameUser(connection->socket())) continue;  // closed unread
    StartHandler(std::move(*connection));
  }
}

void LocalIpcServer::StartHandler(FramedConnection connection) {
  LocalIpcState& s = *state_;
  std::lock_guard<std::mutex> lock(s.handlersMutex_);
  // Each waiting connection holds a thread, a receive buffer and up to one
  // hello of memory.
  if (s.awaitingHello_ >= kMaxAwaitingHello) return;  // closed unread
  auto it = s.handlers_.emplace(s.handlers_.end());
  it->socket = connection.socket();
  ++s.awaitingHello_;
  try {
    it->thread =
        std::thread([state = state_, session = clientOwner_, it, c = std::move(connection)]() mutable {
          HandleClient(*state, std::move(c));
          std::lock_guard<std::mutex> done(state->handlersMutex_);
          it->finished = true;
          state->handlerDone_.notify_all();
        });
  } catch (const std::system_error&) {
    // The thread could not be made: the connection, owned by the discarded
    // callable, has been closed with it; the service goes on.
    s.HelloReadLocked(*it);
    s.handlers_.erase(it);
  }
}

void LocalIpcServer::JoinFinishedHandlers() {
  LocalIpcState& s = *state_;
  std::list<LocalIpcState::Handler> finished;
  {
    std::lock_guard<std::mutex> lock(s.handlersMutex_);
    for (auto it = s.handlers_.begin(); it != s.handlers_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), s.handlers_, it);
      it = next;
    }
  }
  for (LocalIpcState::Handler& h : finished) {
    if (h.thread.joinable()) h.thread.join();
  }
}

}  // namespace cv
