#include "client/server_client.h"

#include <utility>

namespace cv {

namespace {

constexpr std::uint16_t kOpResume = 1;

std::mutex defaultTimeoutsMutex;
ConnectionTimeouts defaultTimeouts{ServerClient::kConnectTimeout, ServerClient::kReplyTimeout};

}  // namespace

ConnectionTimeouts ServerClient::DefaultTimeouts() {
  std::lock_guard<std::mutex> lock(defaultTimeoutsMutex);
  return defaultTimeouts;
}

void ServerClient::SetDefaultTimeouts(const ConnectionTimeouts& limits) {
  std::lock_guard<std::mutex> lock(defaultTimeoutsMutex);
  defaultTimeouts = limits;
}

ServerClient::ServerClient() : timeouts_(DefaultTimeouts()) {}

void ServerClient::SetTimeouts(const ConnectionTimeouts& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeouts_ = limits;
}

ServerClient::~ServerClient() {
  // The session refers to the context's configuration: end it first.
  connection_.Close();
}

bool ServerClient::Connect(const std::string& host, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_ = host;
  port_ = port;
  return ConnectLocked();
}

std::string ServerClient::LastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return LastErrorLocked();
}

bool ServerClient::IsConnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.IsOpen();
}

bool ServerClient::ConnectLocked() {
  lastError_.clear();
  connection_.Close();
  if (!connection_.Connect(host_, port_, timeouts_)) {
    lastError_ = "could not reach " + host_ + ":" + std::to_string(port_);
    return false;
  }
  if (!tlsContext_ && !CreateTlsClientContext(tlsContext_, std::string(), &lastError_)) {
    connection_.Close();
    return false;
  }
  if (!connection_.StartTls(tlsContext_.get(), host_, &lastError_)) {
    connection_.Close();
    return false;
  }
  return true;
}

std::string ServerClient::LastErrorLocked() const {
  return lastError_.empty() ? "connection error" : lastError_;
}

namespace {

// One request frame out, one reply frame in; a reply that is not a JSON
// object, or an error reply, counts as none. A failed write or read (the
// time-outs included) or a reply announcing more than a frame may carry
// leaves the stream out of step: the connection is closed, so that no later
// request reads what belonged to this one.
std::optional<Json> ExchangeFrame(FramedConnection& connection, const Frame& request) {
  if (!connection.WriteFrame(request)) {
    connection.Close();
    return std::nullopt;
  }
  std::optional<Frame> reply = connection.ReadFrame();
  if (!reply) {
    connection.Close();
    return std::nullopt;
  }
  Json value = ParseJsonPayload(reply->payload);
  if (IsInvalidJson(value) || !value.is_object()) return std::nullopt;
  if (reply->opcode == kErrorOpcode) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Json> ServerClient::Exchange(std::uint16_t opcode, const Json& body) {
  std::optional<Frame> request = MakeJsonFrame(opcode, body);
  if (!request) return std::nullopt;
  return ExchangeFrame(connection_, *request);
}

std::optional<Json> ServerClient::Request(std::uint16_t opcode, const Json& body) {
  // A body that cannot be sent (text that is not UTF-8, or too large) fails
  // the request before anything is sent; reconnecting would not help.
  std::optional<Frame> request = MakeJsonFrame(opcode, body);
  if (!request || request->payload.size() > kMaxFramePayload) return std::nullopt;
  // Before anyone has signed in there is no session to resume, so a
  // connection closed by an earlier failure is made again here; otherwise the
  // failed exchange below leads to the reconnect-and-resume.
  if (!connection_.IsOpen() && sessionToken_.empty() && !host_.empty() && !ConnectLocked()) return std::nullopt;
  std::optional<Json> reply = ExchangeFrame(connection_, *request);
  if (reply || opcode == kOpResume) return reply;
  if (!ResumeSession()) return std::nullopt;
  return ExchangeFrame(connection_, *request);
}

bool ServerClient::ResumeSession() {
  if (host_.empty() || sessionToken_.empty()) return false;
  if (!ConnectLocked()) return false;
  std::optional<Json> reply = Exchange(kOpResume, Json{{"session", sessionToken_}, {"client", "launcher"}});
  if (reply && JsonMember(*reply, "ok", false)) return true;
  connection_.Close();
  return false;
}

LoginResult ServerClient::SignIn(std::uint16_t opcode, const Json& body, const char* defaultError) {
  LoginResult result;
  std::optional<Json> reply = Request(opcode, body);
  if (!reply) {
    result.error = LastErrorLocked();
    return result;
  }
  result.ok = JsonMember(*reply, "ok", false);
  if (result.ok) {
    result.session = JsonMember(*reply, "session", "");
    sessionToken_ = result.session;
    result.email = JsonMember(*reply, "email", "");
    result.emailVerified = JsonMember(*reply, "email_verified", false);
  } else {
    result.refused = true;
    result.error = JsonMember(*reply, "error", defaultError);
  }
  return result;
}

LoginResult ServerClient::Login(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SignIn(20, Json{{"username", user}, {"password", password}}, "login failed");
}

LoginResult ServerClient::CreateAccount(const std::string& user, const std::string& password,
                                        const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json body{{"username", user}, {"password", password}};
  if (!email.empty()) body["email"] = email;
  return SignIn(22, body, "could not create that account");
}

std::optional<Json> ServerClient::ListMember(std::uint16_t opcode, const Json& body, const char* member) {
  std::optional<Json> reply = Request(opcode, body);
  if (!reply) return std::nullopt;
  return JsonArrayMember(*reply, member);
}

std::optional<Json> ServerClient::GetGames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(10, Json::object(), "games");
}

std::optional<Json> ServerClient::GetBuildInfo(const std::string& slug, const std::string& platform) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(12, Json{{"slug", slug}, {"platform", platform}});
}

std::optional<Json> ServerClient::UpdateAccount(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(28, Json{{"fields", Json{{"email", email}}}});
}

std::optional<Json> ServerClient::LoadSave(const std::string& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Json> reply = Request(30, Json{{"game", game}});
  if (!reply || !JsonMember(*reply, "ok", false)) return std::nullopt;
  return JsonMember(*reply, "save", Json(nullptr));
}

bool ServerClient::StoreSave(const std::string& game, const Json& save) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Json> reply = Request(32, Json{{"game", game}, {"save", save}});
  return reply && JsonMember(*reply, "ok", false);
}

std::optional<Json> ServerClient::GetAchievements(const std::string& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(40, Json{{"game", game}}, "achievements");
}

std::optional<Json> ServerClient::UnlockAchievement(const std::string& game, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(42, Json{{"game", game}, {"code", code}});
}

std::optional<Json> ServerClient::GetFriends() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(46, Json::object(), "friends");
}

std::optional<Json> ServerClient::AddFriend(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(48, Json{{"friend", user}});
}

std::optional<Json> ServerClient::AnswerFriend(const std::string& user, const std::string& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(50, Json{{"friend", user}, {"action", action}});
}

bool ServerClient::SetPresence(const std::string& game, const std::string& status,
                               const std::string& joinable) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Json> reply = Request(52, Json{{"game", game}, {"status", status}, {"joinable", joinable}});
  return reply && JsonMember(*reply, "ok", false);
}

std::optional<Json> ServerClient::ResendVerificationCode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(54, Json::object());
}

std::optional<Json> ServerClient::VerifyEmail(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(56, Json{{"code", code}});
}

std::string ServerClient::GetGameTicket(const std::string& game, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) error->clear();
  std::optional<Json> reply = Request(58, Json{{"game", game}});
  if (reply && JsonMember(*reply, "ok", false)) return JsonMember(*reply, "ticket", "");
  if (error) {
    if (reply) {
      *error = JsonMember(*reply, "error", "the account server refused");
    } else if (!connection_.IsOpen()) {
      // The reconnect failed or the resume was refused.
      *error = "the account server could not be reached";
    } else {
      // Nobody was signed in (no resume tried), or the resume worked and the
      // second attempt failed as well.
      *error = "your sign-in is no longer valid; sign in again";
    }
  }
  return std::string();
}

std::optional<Json> ServerClient::LookUpUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(68, Json{{"username", user}});
}

std::optional<Json> ServerClient::UpdateUser(const std::string& user, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fields.is_object()) return std::nullopt;
  Json body = fields;
  body["username"] = user;
  return Request(70, body);
}

std::optional<Json> ServerClient::ResendUserVerification(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(72, Json{{"username", user}});
}

std::optional<Json> ServerClient::SendMessage(const std::string& to, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(74, Json{{"to", to}, {"body", body}});
}

std::optional<Json> ServerClient::GetMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(76, Json::object(), "messages");
}

std::optional<Json> ServerClient::GetUserAchievements(const std::string& user, const std::string& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(78, Json{{"username", user}, {"game", game}});
}

std::optional<Json> ServerClient::ListAccounts(const std::string& contains) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(80, Json{{"contains", contains}});
}

}  // namespace cv
