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

// What one frame out and one frame in came to.
struct Exchanged {
  ServerReply::Failure failure = ServerReply::Failure::Answered;
  Json value;  // the reply object when failure is Answered
};

// One request frame out, one reply frame in; a reply that is not a JSON
// object, or an error reply, counts as none. A failed write or read (the
// time-outs included) or a reply announcing more than a frame may carry
// leaves the stream out of step: the connection is closed, so that no later
// request reads what belonged to this one.
Exchanged ExchangeFrame(FramedConnection& connection, const Frame& request) {
  Exchanged out;
  if (!connection.WriteFrame(request)) {
    connection.Close();
    out.failure = ServerReply::Failure::Dropped;
    return out;
  }
  std::optional<Frame> reply = connection.ReadFrame();
  if (!reply) {
    connection.Close();
    out.failure = ServerReply::Failure::Dropped;
    return out;
  }
  Json value = ParseJsonPayload(reply->payload);
  if (IsInvalidJson(value) || !value.is_object() || reply->opcode == kErrorOpcode) {
    out.failure = ServerReply::Failure::Unusable;
    return out;
  }
  out.value = std::move(value);
  return out;
}

ServerReply NoAnswer(ServerReply::Failure failure) {
  ServerReply reply;
  reply.failure = failure;
  return reply;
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

ServerReply ServerClient::ExchangeReply(const Frame& request) {
  Exchanged exchanged = ExchangeFrame(connection_, request);
  if (exchanged.failure != ServerReply::Failure::Answered) return NoAnswer(exchanged.failure);
  return Answered(std::move(exchanged.value));
}

ServerReply ServerClient::RequestReply(Op op, const Json& body) {
  // A body that cannot be sent (text that is not UTF-8, or too large) fails
  // the request before anything is sent; reconnecting would not help.
  std::optional<Frame> request = MakeJsonFrame(Wire(op), body);
  if (!request || request->payload.size() > kMaxFramePayload) return NoAnswer(ServerReply::Failure::NotSent);
  // Before anyone has signed in there is no session to resume, so a
  // connection closed by an earlier failure is made again here; otherwise the
  // failed exchange below leads to the reconnect-and-resume.
  if (!connection_.IsOpen() && sessionToken_.empty() && !host_.empty() && !ConnectLocked()) {
    return NoAnswer(ServerReply::Failure::Unreachable);
  }
  ServerReply reply = ExchangeReply(*request);
  if (reply.answered() || op == Op::ResumeSession || !CanResume()) return reply;
  if (!ResumeSession()) return NoAnswer(ServerReply::Failure::Unreachable);
  return ExchangeReply(*request);
}

bool ServerClient::ResumeSession() {
  if (!ConnectLocked()) return false;
  std::optional<Frame> request =
      MakeJsonFrame(Wire(Op::ResumeSession), Json{{"session", sessionToken_}, {"client", "launcher"}});
  if (request && ExchangeReply(*request).ok()) return true;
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

ServerReply ServerClient::GetBuildInfoReply(const std::string& slug, const std::string& platform) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::GetBuildInfo, Json{{"slug", slug}, {"platform", platform}});
}

ServerReply ServerClient::UpdateAccountReply(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::UpdateAccount, Json{{"fields", Json{{"email", email}}}});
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

ServerReply ServerClient::UnlockAchievementReply(const std::string& game, const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::UnlockAchievement, Json{{"game", game}, {"code", code}});
}

std::optional<Json> ServerClient::GetFriends() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(Op::GetFriends, Json::object(), "friends");
}

ServerReply ServerClient::AddFriendReply(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::AddFriend, Json{{"friend", user}});
}

ServerReply ServerClient::AnswerFriendReply(const std::string& user, const std::string& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::AnswerFriend, Json{{"friend", user}, {"action", action}});
}

bool ServerClient::SetPresence(const std::string& game, const std::string& status,
                               const std::string& joinable) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Json body{{"game", game}, {"status", status}, {"joinable", joinable}};
  return RequestReply(Op::SetPresence, body).kind == ServerReply::Kind::Ok;
}

ServerReply ServerClient::ResendVerificationCodeReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::ResendVerificationCode, Json::object());
}

ServerReply ServerClient::VerifyEmailReply(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::VerifyEmail, Json{{"code", code}});
}

namespace {

// Why a ticket request got no answer, in the words a game shows.
const char* TicketNoAnswerText(ServerReply::Failure failure) {
  switch (failure) {
    case ServerReply::Failure::Unusable:
      // Over a connection that stayed open: nobody was signed in (no resume
      // was tried), or the resume worked and the second attempt failed too.
      return "your sign-in is no longer valid; sign in again";
    case ServerReply::Failure::Answered:
    case ServerReply::Failure::NotSent:
    case ServerReply::Failure::Unreachable:
    case ServerReply::Failure::Dropped:
      break;
  }
  // The reconnect failed, the resume was refused, the connection dropped, or
  // the request could not be put on the wire at all.
  return "the account server could not be reached";
}

}  // namespace

std::string ServerClient::GetGameTicket(const std::string& game, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error) error->clear();
  ServerReply reply = RequestReply(Op::GetGameTicket, Json{{"game", game}});
  if (reply.ok()) return JsonMember(reply.body, "ticket", "");
  if (error) *error = ReplyStatusText(reply, "the account server refused", TicketNoAnswerText(reply.failure));
  return std::string();
}

ServerReply ServerClient::LookUpUserReply(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::LookUpUser, Json{{"username", user}});
}

ServerReply ServerClient::UpdateUserReply(const std::string& user, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fields.is_object()) return NoAnswer(ServerReply::Failure::NotSent);
  Json body = fields;
  body["username"] = user;
  return RequestReply(Op::UpdateUser, body);
}

ServerReply ServerClient::ResendUserVerificationReply(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::ResendUserVerification, Json{{"username", user}});
}

ServerReply ServerClient::SendMessageReply(const std::string& to, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::SendMessage, Json{{"to", to}, {"body", body}});
}

std::optional<Json> ServerClient::GetMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ListMember(Op::GetMessages, Json::object(), "messages");
}

ServerReply ServerClient::GetUserAchievementsReply(const std::string& user, const std::string& game) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::GetUserAchievements, Json{{"username", user}, {"game", game}});
}

ServerReply ServerClient::ListAccountsReply(const std::string& contains) {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestReply(Op::ListAccounts, Json{{"contains", contains}});
}

}  // namespace cv
