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
  Kind kind = Kind::NoAnswer;
  // Refused: the reply's "error" when it is text; nothing otherwise.
  std::optional<std::string> error;
  // Refused and Ok: the whole reply object (list replies may carry no "ok").
  Json body;
  // NoAnswer: the request left the connection closed (it could not be made or
  // was dropped, or the resume was refused). False when the failure came over
  // a connection that stayed open, or nobody was signed in to resume.
  bool connectionLost = false;

  bool answered() const { return kind != Kind::NoAnswer; }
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
  std::string session;  // when ok
  std::string error;    // when not ok
  bool refused = false;  // not ok because the server answered and turned the request down (not for no reply)
  std::string email;    // when ok; empty when the account has none
  bool emailVerified = false;
};

// The launcher's one link to the account server: a TLS connection, the
// session token of the signed-in user, and every request the launcher makes.
//
// Shared between the GUI thread and the local service's connection threads.
// Every public operation holds `mutex_` for its whole duration, network waits
// and the single reconnect-and-resume retry included, so requests never
// interleave on the wire; a slow server therefore delays every caller. No
// public operation calls another one (the mutex is not recursive).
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
// Results: "whole reply" operations hand back the reply object (the caller
// reads "ok" and "error"); list operations hand back one array member (an
// empty array when it is missing); nothing always means no usable reply.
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

  std::optional<Json> GetGames();                                                          // "games"
  std::optional<Json> GetBuildInfo(const std::string& slug, const std::string& platform);  // whole reply
  std::optional<Json> UpdateAccount(const std::string& email);                             // whole reply
  // The reply's "save" (null when absent) when "ok" is true; nothing otherwise.
  std::optional<Json> LoadSave(const std::string& game);
  bool StoreSave(const std::string& game, const Json& save);
  std::optional<Json> GetAchievements(const std::string& game);                             // "achievements"
  std::optional<Json> UnlockAchievement(const std::string& game, const std::string& code);  // whole reply
  std::optional<Json> GetFriends();                                                         // "friends"
  std::optional<Json> AddFriend(const std::string& user);                                   // whole reply
  // `action` is "accept", "decline" or "remove".
  std::optional<Json> AnswerFriend(const std::string& user, const std::string& action);  // whole reply
  bool SetPresence(const std::string& game, const std::string& status, const std::string& joinable);
  std::optional<Json> ResendVerificationCode();              // whole reply
  std::optional<Json> VerifyEmail(const std::string& code);  // whole reply
  // The ticket, or empty with *error (when asked for) saying why: the
  // server's "error", "the account server refused", "the account server
  // could not be reached" (connection closed afterwards) or "your sign-in is
  // no longer valid; sign in again" (connection still open).
  std::string GetGameTicket(const std::string& game, std::string* error = nullptr);
  std::optional<Json> LookUpUser(const std::string& user);  // whole reply
  // Sends `fields` with its "username" set to `user` (replacing any there).
  std::optional<Json> UpdateUser(const std::string& user, const Json& fields);                // whole reply
  std::optional<Json> ResendUserVerification(const std::string& user);                        // whole reply
  std::optional<Json> SendMessage(const std::string& to, const std::string& body);            // whole reply
  std::optional<Json> GetMessages();                                                          // "messages"
  std::optional<Json> GetUserAchievements(const std::string& user, const std::string& game);  // whole reply
  std::optional<Json> ListAccounts(const std::string& contains);                              // whole reply

 private:
  // All of these expect mutex_ to be held by the caller.
  bool ConnectLocked();
  std::string LastErrorLocked() const;
  // One frame out and one in on the current connection, without the retry.
  ServerReply ExchangeReply(Op op, const Json& body);
  // The request path every operation uses: (re)connects when nobody is
  // signed in, and on no answer reconnects once, resumes and sends again.
  ServerReply RequestReply(Op op, const Json& body);
  // The same two, answering the whole reply or nothing.
  std::optional<Json> Exchange(Op op, const Json& body);
  std::optional<Json> Request(Op op, const Json& body);
  // A NoAnswer reply, noting whether the connection is left closed.
  ServerReply NoAnswer() const;
  bool ResumeSession();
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
