#include "client/server_client.h"

#include <utility>

namespace cv {

namespace {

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

std::optional<Json> ServerReply::WholeReply() const& {
  if (!answered()) return std::nullopt;
  return body;
}

std::optional<Json> ServerReply::WholeReply() && {
  if (!answered()) return std::nullopt;
  return std::move(body);
}

std::string ReplyStatusText(const ServerReply& reply, const std::string& refusedFallback,
                            const std::string& noAnswerText) {
  switch (reply.kind) {
    case ServerReply::Kind::Ok:
      return std::string();
    case ServerReply::Kind::Refused:
      return reply.error.value_or(refusedFallback);
    case ServerReply::Kind::NoAnswer:
      break;
  }
  return noAnswerText;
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

// An answered reply: Ok or Refused by its "ok", with the server's "error".
ServerReply Answered(Json body) {
  ServerReply reply;
  if (JsonMember(body, "ok", false)) {
    reply.kind = ServerReply::Kind::Ok;
  } else {
    reply.kind = ServerReply::Kind::Refused;
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) reply.error = it->get<std::string>();
  }
  reply.body = std::move(body);
  return reply;
}

}  // namespace

ServerReply ServerClient::NoAnswer() const {
  ServerReply reply;
  reply.connectionLost = !connection_.IsOpen();
  return reply;
}

ServerReply ServerClient::ExchangeReply(Op op, const Json& body) {
  std::optional<Frame> request = MakeJsonFrame(Wire(op), body);
  if (!request) return NoAnswer();
  std::optional<Json> value = ExchangeFrame(connection_, *request);
  if (!value) return NoAnswer();
  return Answered(std::move(*value));
}

ServerReply ServerClient::RequestReply(Op op, const Json& body) {
  // A body that cannot be sent (text that is not UTF-8, or too large) fails
  // the request before anything is sent; reconnecting would not help.
  std::optional<Frame> request = MakeJsonFrame(Wire(op), body);
  if (!request || request->payload.size() > kMaxFramePayload) return NoAnswer();
  // Before anyone has signed in there is no session to resume, so a
  // connection closed by an earlier failure is made again here; otherwise the
  // failed exchange below leads to the reconnect-and-resume.
  if (!connection_.IsOpen() && sessionToken_.empty() && !host_.empty() && !ConnectLocked()) return NoAnswer();
  std::optional<Json> value = ExchangeFrame(connection_, *request);
  if (!value && op != Op::ResumeSession) {
    if (!ResumeSession()) return NoAnswer();
    value = ExchangeFrame(connection_, *request);
  }
  if (!value) return NoAnswer();
  return Answered(std::move(*value));
}

std::optional<Json> ServerClient::Exchange(Op op, const Json& body) {
  return ExchangeReply(op, body).WholeReply();
}

std::optional<Json> ServerClient::Request(Op op, const Json& body) {
  return RequestReply(op, body).WholeReply();
}

bool ServerClient::ResumeSession() {
  if (host_.empty() || sessionToken_.empty()) return false;
  if (!ConnectLocked()) return false;
  ServerReply reply =
      ExchangeReply(Op::ResumeSession, Json{{"session", sessionToken_}, {"client", "launcher"}});
  if (reply.kind == ServerReply::Kind::Ok) return true;
  connection_.Close();
  return false;
}

LoginResult ServerClient::SignIn(Op op, const Json& body, const char* defaultError) {
  LoginResult result;
  ServerReply reply = RequestReply(op, body);
  switch (reply.kind) {
    case ServerReply::Kind::NoAnswer:
      result.error = LastErrorLocked();
      break;
    case ServerReply::Kind::Ok:
      result.ok = true;
      result.session = JsonMember(reply.body, "session", "");
      sessionToken_ = result.session;
      result.email = JsonMember(reply.body, "email", "");
      result.emailVerified = JsonMember(reply.body, "email_verified", false);
      break;
    case ServerReply::Kind::Refused:
      result.refused = true;
      result.error = ReplyStatusText(reply, defaultError, std::string());
      break;
  }
  return result;
}

LoginResult ServerClient::Login(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SignIn(Op::Login, Json{{"username", user}, {"password", password}}, "login failed");
}

LoginResult ServerClient::CreateAccount(const std::string& user, const std::string& password,
                                        const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json body{{"username", user}, {"password", password}};
  if (!email.empty()) body["email"] = email;
  return SignIn(Op::CreateAccount, body, "could not create that account");
}

std::optional<Json> ServerClient::ListMember(Op op, const Json& body, const char* member) {
  ServerReply reply = RequestReply(op, body);
  if (!reply.answered()) return std::nullopt;
  return JsonArrayMember(reply.body, member);
}

std::optional<Json> ServerClient::GetGames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(Op::GetGames, Json::object(), "games");
}

std::optional<Json> ServerClient::GetBuildInfo(const std::string& slug, const std::string& platform) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::GetBuildInfo, Json{{"slug", slug}, {"platform", platform}});
}

std::optional<Json> ServerClient::UpdateAccount(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::UpdateAccount, Json{{"fields", Json{{"email", email}}}});
}

std::optional<Json> ServerClient::LoadSave(const std::string& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  ServerReply reply = RequestReply(Op::LoadSave, Json{{"game", game}});
  if (reply.kind != ServerReply::Kind::Ok) return std::nullopt;
  // Saves may be megabytes: move the member out rather than copy it.
  auto it = reply.body.find("save");
  if (it == reply.body.end()) return Json(nullptr);
  return std::move(*it);
}

bool ServerClient::StoreSave(const std::string& game, const Json& save) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::StoreSave, Json{{"game", game}, {"save", save}}).kind == ServerReply::Kind::Ok;
}

std::optional<Json> ServerClient::GetAchievements(const std::string& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(Op::GetAchievements, Json{{"game", game}}, "achievements");
}

std::optional<Json> ServerClient::UnlockAchievement(const std::string& game, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::UnlockAchievement, Json{{"game", game}, {"code", code}});
}

std::optional<Json> ServerClient::GetFriends() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(Op::GetFriends, Json::object(), "friends");
}

std::optional<Json> ServerClient::AddFriend(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::AddFriend, Json{{"friend", user}});
}

std::optional<Json> ServerClient::AnswerFriend(const std::string& user, const std::string& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::AnswerFriend, Json{{"friend", user}, {"action", action}});
}

bool ServerClient::SetPresence(const std::string& game, const std::string& status,
                               const std::string& joinable) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Json body{{"game", game}, {"status", status}, {"joinable", joinable}};
  return RequestReply(Op::SetPresence, body).kind == ServerReply::Kind::Ok;
}

std::optional<Json> ServerClient::ResendVerificationCode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::ResendVerificationCode, Json::object());
}

std::optional<Json> ServerClient::VerifyEmail(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::VerifyEmail, Json{{"code", code}});
}

std::string ServerClient::GetGameTicket(const std::string& game, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) error->clear();
  ServerReply reply = RequestReply(Op::GetGameTicket, Json{{"game", game}});
  if (reply.kind == ServerReply::Kind::Ok) return JsonMember(reply.body, "ticket", "");
  if (error) {
    // Without an answer: a lost connection means the reconnect failed or the
    // resume was refused; one still open means nobody was signed in (no
    // resume tried), or the resume worked and the second attempt failed too.
    *error = ReplyStatusText(reply, "the account server refused",
                             reply.connectionLost ? "the account server could not be reached"
                                                  : "your sign-in is no longer valid; sign in again");
  }
  return std::string();
}

std::optional<Json> ServerClient::LookUpUser(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::LookUpUser, Json{{"username", user}});
}

std::optional<Json> ServerClient::UpdateUser(const std::string& user, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fields.is_object()) return std::nullopt;
  Json body = fields;
  body["username"] = user;
  return Request(Op::UpdateUser, body);
}

std::optional<Json> ServerClient::ResendUserVerification(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::ResendUserVerification, Json{{"username", user}});
}

std::optional<Json> ServerClient::SendMessage(const std::string& to, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::SendMessage, Json{{"to", to}, {"body", body}});
}

std::optional<Json> ServerClient::GetMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(Op::GetMessages, Json::object(), "messages");
}

std::optional<Json> ServerClient::GetUserAchievements(const std::string& user, const std::string& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::GetUserAchievements, Json{{"username", user}, {"game", game}});
}

std::optional<Json> ServerClient::ListAccounts(const std::string& contains) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Request(Op::ListAccounts, Json{{"contains", contains}});
}

}  // namespace cv
