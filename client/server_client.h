#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/framed_connection.h"
#include "net/json_util.h"
#include "net/operations.h"
#include "net/tls_client.h"

namespace cv {

// The platform every build request names: the launcher installs and starts
// only the studio's Windows builds (elsewhere through a compatibility layer).
inline constexpr char kBuildPlatform[] = "windows";

// What one request to the account server came to.
struct ServerReply {
  enum class Kind {
    NoAnswer,  // no frame, not a JSON object, or an error reply, after the retry
    Refused,   // a reply object whose "ok" is not true
    Ok,        // a reply object whose "ok" is true
  };
  // NoAnswer: what the last step of the request path met.
  enum class Failure {
    Answered,     // no failure: a reply came
    NotSent,      // the body could not be framed (not UTF-8, or too large); nothing was sent
    Unreachable,  // the connection could not be made, or the resume was refused; it is closed
    Dropped,      // a write or read failed, or the reply could not be framed; the connection is closed
    Unusable,     // a frame came that was no JSON object, or an error reply; the connection stays open
  };
  Kind kind = Kind::NoAnswer;
  Failure failure = Failure::Answered;
  // Refused: the reply's "error" when it is text; nothing otherwise.
  std::optional<std::string> error;
  // Refused and Ok: the whole reply object (list replies may carry no "ok").
  Json body;

  bool answered() const { return kind != Kind::NoAnswer; }
  bool ok() const { return kind == Kind::Ok; }
  // NoAnswer and the request left the connection closed: it could not be
  // made or was dropped, or the resume was refused.
  bool connectionLost() const { return failure == Failure::Unreachable || failure == Failure::Dropped; }
  // The whole reply when one came, nothing otherwise (moved out of an rvalue).
  std::optional<Json> WholeReply() const&;
  std::optional<Json> WholeReply() &&;
};

// The text a person reads about `reply`: empty when it is Ok, the server's
// "error" (else `refusedFallback`) when Refused, `noAnswerText` when NoAnswer.
std::string ReplyStatusText(const ServerReply& reply, const std::string& refusedFallback,
                            const std::string& noAnswerText);

struct LoginResult {
  bool ok = false;
  std::string session;   // when ok
  std::string error;     // when not ok
  bool refused = false;  // not ok because the server answered and turned the request down (not for no reply)
  std::string email;     // when ok; empty when the account has none
  bool emailVerified = false;
};

// The launcher's one link to the account server: a TLS connection, the
// session token of the signed-in user, and every request the launcher makes.
//
// Shared between the GUI thread and the local service's connection threads.
// Every public operation holds `mutex_` for its whole duration, network waits
// and the single reconnect-and-resume retry included, so requests never
// interleave on the wire; a slow server therefore delays every caller. No
// public operation that takes the mutex calls another one (it is not
// recursive); the whole-reply adapters take none and forward to one that does.
//
// When a request gets no usable reply (no frame, not JSON, or an error reply)
// and a user is signed in, the client reconnects once, resumes the session
// with its token and sends the request again.
//
// Every wait on the server is bounded (Timeouts): a server that accepts and
// then says nothing fails the connect or the exchange like a dropped
// connection. A write or read that fails, or a reply that cannot be framed,
// closes the connection, since the stream is then out of step; the next
// request reconnects (resuming the session when someone is signed in).
//
// Results: "whole reply" operations hand back a ServerReply (no answer,
// refused with the server's text, or ok with the reply object), or in their
// optional form the reply object (the caller reads "ok" and "error"); list
// operations hand back one array member (an empty array when it is missing);
// nothing always means no usable reply.
class ServerClient {
 public:
  // Generous limits for a slow server; a server silent for longer is taken
  // for gone.
  static constexpr std::chrono::seconds kConnectTimeout{20};
  static constexpr std::chrono::seconds kReplyTimeout{40};

  // The limits a new client starts with: kConnectTimeout per address and
  // kReplyTimeout for each read or write, unless SetDefaultTimeouts changed
  // them. Thread-safe.
  static ConnectionTimeouts DefaultTimeouts();
  // Changes the limits of clients made from now on (zero: no limit); meant
  // for tests, which cannot wait for the generous defaults. Thread-safe.
  static void SetDefaultTimeouts(const ConnectionTimeouts& limits);

  ServerClient();
  ~ServerClient();
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  // Remembers host and port, then opens a new TCP connection and runs the TLS
  // handshake against the system's trusted authorities (the first call builds
  // the TLS context). False with LastError set on failure.
  bool Connect(const std::string& host, std::uint16_t port);

  // The limits of the next connect (the current connection keeps its own).
  void SetTimeouts(const ConnectionTimeouts& limits);

  // The last connection error, or "connection error" when there is none.
  std::string LastError();
  // Whether the account-server connection is open now.
  bool IsConnected();

  LoginResult Login(const std::string& user, const std::string& password);
  // Signs the new account in on success. An empty e-mail sends no "email".
  LoginResult CreateAccount(const std::string& user, const std::string& password, const std::string& email);

  // The whole-reply operations, typed: what the request came to, with the
  // reply object as the body when one came. The optional forms further down
  // hand back the same request's WholeReply().
  ServerReply GetBuildInfoReply(const std::string& slug, const std::string& platform);
  ServerReply UpdateAccountReply(const std::string& email);
  ServerReply UnlockAchievementReply(const std::string& game, const std::string& code);
  ServerReply AddFriendReply(const std::string& user);
  // `action` is "accept", "decline" or "remove".
  ServerReply AnswerFriendReply(const std::string& user, const std::string& action);
  ServerReply ResendVerificationCodeReply();
  ServerReply VerifyEmailReply(const std::string& code);
  ServerReply LookUpUserReply(const std::string& user);
  // Sends `fields` with its "username" set to `user` (replacing any there);
  // fields that are not an object send nothing (NoAnswer, NotSent).
  ServerReply UpdateUserReply(const std::string& user, const Json& fields);
  ServerReply ResendUserVerificationReply(const std::string& user);
  ServerReply SendMessageReply(const std::string& to, const std::string& body);
  ServerReply GetUserAchievementsReply(const std::string& user, const std::string& game);
  ServerReply ListAccountsReply(const std::string& contains);

  std::optional<Json> GetGames();  // "games"
  // The reply's "save" (null when absent) when "ok" is true; nothing otherwise.
  std::optional<Json> LoadSave(const std::string& game);
  bool StoreSave(const std::string& game, const Json& save);
  std::optional<Json> GetAchievements(const std::string& game);  // "achievements"
  std::optional<Json> GetFriends();                              // "friends"
  bool SetPresence(const std::string& game, const std::string& status, const std::string& joinable);
  // The ticket, or empty with *error (when asked for) saying why: the
  // server's "error", "the account server refused", "the account server
  // could not be reached" (the request left the connection closed, or could
  // not be sent) or "your sign-in is no longer valid; sign in again" (an
  // unusable reply over a connection that stayed open).
  std::string GetGameTicket(const std::string& game, std::string* error = nullptr);
  std::optional<Json> GetMessages();  // "messages"

  // Whole reply or nothing: adapters over the typed forms above (they take
  // no lock of their own).
  std::optional<Json> GetBuildInfo(const std::string& slug, const std::string& platform) {
    return GetBuildInfoReply(slug, platform).WholeReply();
  }
  std::optional<Json> UpdateAccount(const std::string& email) {
    return UpdateAccountReply(email).WholeReply();
  }
  std::optional<Json> UnlockAchievement(const std::string& game, const std::string& code) {
    return UnlockAchievementReply(game, code).WholeReply();
  }
  std::optional<Json> AddFriend(const std::string& user) { return AddFriendReply(user).WholeReply(); }
  std::optional<Json> AnswerFriend(const std::string& user, const std::string& action) {
    return AnswerFriendReply(user, action).WholeReply();
  }
  std::optional<Json> ResendVerificationCode() { return ResendVerificationCodeReply().WholeReply(); }
  std::optional<Json> VerifyEmail(const std::string& code) { return VerifyEmailReply(code).WholeReply(); }
  std::optional<Json> LookUpUser(const std::string& user) { return LookUpUserReply(user).WholeReply(); }
  std::optional<Json> UpdateUser(const std::string& user, const Json& fields) {
    return UpdateUserReply(user, fields).WholeReply();
  }
  std::optional<Json> ResendUserVerification(const std::string& user) {
    return ResendUserVerificationReply(user).WholeReply();
  }
  std::optional<Json> SendMessage(const std::string& to, const std::string& body) {
    return SendMessageReply(to, body).WholeReply();
  }
  std::optional<Json> GetUserAchievements(const std::string& user, const std::string& game) {
    return GetUserAchievementsReply(user, game).WholeReply();
  }
  std::optional<Json> ListAccounts(const std::string& contains) {
    return ListAccountsReply(contains).WholeReply();
  }

 private:
  // All of these expect mutex_ to be held by the caller.
  bool ConnectLocked();
  std::string LastErrorLocked() const;
  // One framed request out and one frame in on the current connection,
  // without the retry.
  ServerReply ExchangeReply(const Frame& request);
  // The request path every operation uses: (re)connects when nobody is
  // signed in, and on no answer reconnects once, resumes and sends again.
  ServerReply RequestReply(Op op, const Json& body);
  // True when the session was resumed on a new connection; the connection is
  // closed otherwise.
  bool ResumeSession();
  bool CanResume() const { return !host_.empty() && !sessionToken_.empty(); }
  LoginResult SignIn(Op op, const Json& body, const char* defaultError);
  std::optional<Json> ListMember(Op op, const Json& body, const char* member);

  // Held for the whole of every public operation; guards every member below.
  std::mutex mutex_;
  FramedConnection connection_;
  std::unique_ptr<TlsClientContext> tlsContext_;
  std::string lastError_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string sessionToken_;
  ConnectionTimeouts timeouts_;
};

}  // namespace cv
