#include "ipc/local_ipc_server.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "ipc/game_relay.h"
#include "platform/peer_identity.h"
#include "platform/random.h"

namespace cv {
namespace {

constexpr int kListenBacklog = 32;
constexpr std::size_t kTokenBytes = 24;  // 48 hexadecimal characters

}  // namespace

LocalIpcServer::LocalIpcServer(std::uint16_t port) : port_(port) {}

LocalIpcServer::~LocalIpcServer() { Stop(); }

void LocalIpcServer::SetRequestGameCheck(RequestGameCheck check) { requestGameCheck_ = std::move(check); }

bool LocalIpcServer::Start(ServerClient& client) {
  if (running_.load() || acceptThread_.joinable()) return false;
  client_.store(&client);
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

  std::list<Handler> remaining;
  {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    // Under the lock no handler can free its socket, so every handle shut
    // down here still belongs to that handler's connection.
    for (Handler& h : handlers_) platform::ShutdownSocket(h.socket);
    remaining.swap(handlers_);
  }
  for (Handler& h : remaining) {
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
  std::lock_guard<std::mutex> lock(handlersMutex_);
  auto it = handlers_.emplace(handlers_.end());
  it->socket = connection.socket();
  try {
    it->thread = std::thread([this, it, c = std::move(connection)]() mutable {
      HandleClient(*this, std::move(c));
      std::lock_guard<std::mutex> done(handlersMutex_);
      it->finished = true;
    });
  } catch (const std::system_error&) {
    // The thread could not be made: the connection, owned by the discarded
    // callable, has been closed with it; the service goes on.
    handlers_.erase(it);
  }
}

void LocalIpcServer::JoinFinishedHandlers() {
  std::list<Handler> finished;
  {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), handlers_, it);
      it = next;
    }
  }
  for (Handler& h : finished) h.thread.join();
}

void LocalIpcServer::CloseConnection(FramedConnection& connection) {
  std::lock_guard<std::mutex> lock(handlersMutex_);
  const platform::SocketHandle socket = connection.socket();
  if (socket != platform::kInvalidSocket) {
    for (Handler& h : handlers_) {
      if (h.socket == socket) h.socket = platform::kInvalidSocket;
    }
  }
  connection.Close();
}

void LocalIpcServer::SetCatalogSlugs(std::vector<std::string> slugs) {
  std::lock_guard<std::mutex> lock(catalogMutex_);
  catalogSlugs_ = std::move(slugs);
}

bool LocalIpcServer::IsCatalogSlug(const std::string& slug) const {
  std::lock_guard<std::mutex> lock(catalogMutex_);
  for (const std::string& s : catalogSlugs_) {
    if (s == slug) return true;
  }
  return false;
}

std::string LocalIpcServer::IssueToken(const std::string& slug) { return RegisterNewToken(slug, false); }

std::string LocalIpcServer::IssueConnectionToken(const std::string& slug) {
  return RegisterNewToken(slug, true);
}

std::string LocalIpcServer::RegisterNewToken(const std::string& slug, bool claimed) {
  unsigned char bytes[kTokenBytes];
  if (!platform::RandomBytes(bytes, sizeof(bytes))) return std::string();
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

std::string LocalIpcServer::ClaimToken(const std::string& slug) {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  for (auto& [token, entry] : tokens_) {
    if (!entry.claimed && entry.game == slug) {
      entry.claimed = true;
      return token;
    }
  }
  return std::string();
}

std::optional<std::string> LocalIpcServer::FindTokenGame(const std::string& token) const {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second.game;
}

bool LocalIpcServer::IsTokenRegistered(const std::string& token) const {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> lock(tokenMutex_);
  return tokens_.count(token) != 0;
}

void LocalIpcServer::RemoveToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  tokens_.erase(token);
}

void LocalIpcServer::SetIntent(const std::string& slug, Json value) {
  std::lock_guard<std::mutex> lock(intentMutex_);
  if (value.is_object() && !value.empty()) {
    intents_[slug] = std::move(value);
  } else {
    intents_.erase(slug);
  }
}

std::optional<Json> LocalIpcServer::TakeIntent(const std::string& slug) {
  std::lock_guard<std::mutex> lock(intentMutex_);
  auto it = intents_.find(slug);
  if (it == intents_.end()) return std::nullopt;
  Json value = std::move(it->second);
  intents_.erase(it);
  return value;
}

}  // namespace cv
