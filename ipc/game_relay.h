#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "net/framed_connection.h"
#include "net/json_util.h"

namespace cv {

class ServerClient;

// What one game connection may use of the local service: the account-server
// session, the launch-token registry, the catalogue, the pending intents, the
// request-game check, and the service's own handling of the connection's
// socket. The local service implements it; nothing else needs it.
//
// Threads: every operation may be called from any handler thread, several at
// once, and takes no lock that the caller holds.
class RelayHost {
 public:
  // The signed-in account-server session to relay through; null when the
  // service was never started.
  virtual ServerClient* Client() const = 0;
  virtual bool IsSignedIn() const = 0;
  // Exact, case-sensitive membership in the catalogue slugs.
  virtual bool IsCatalogSlug(const std::string& slug) const = 0;

  // The launch-token registry (LocalIpcServer describes each of these).
  virtual std::optional<std::string> FindTokenGame(const std::string& token) const = 0;
  virtual std::string ClaimToken(const std::string& slug) = 0;
  virtual std::string IssueConnectionToken(const std::string& slug) = 0;
  virtual void RemoveToken(const std::string& token) = 0;

  virtual std::optional<Json> TakeIntent(const std::string& slug) = 0;

  // The request-game check for a game that asked by name without an
  // unclaimed launch: "" admits it, any other text is its refusal. "" when
  // no check is installed.
  virtual std::string CheckRequestGame(const std::string& slug) const = 0;

  // The connection's hello has been read (or its reading failed), so it no
  // longer counts against the connections still waiting for theirs.
  virtual void HelloRead(const FramedConnection& connection) = 0;
  // Closes `connection` in step with the service, which may be shutting the
  // same socket down from another thread to end the connection.
  virtual void CloseConnection(FramedConnection& connection) = 0;

 protected:
  ~RelayHost() = default;
};

// The end of one game connection, whichever way it comes: when it goes out
// of scope it removes the launch token issued for that connection alone, if
// any, and then closes the connection through the host. Lives on the handler
// thread that serves the connection, for exactly as long as that serving.
class RelayConnectionEnd {
 public:
  RelayConnectionEnd(RelayHost& host, FramedConnection& connection) : host_(host), connection_(connection) {}
  ~RelayConnectionEnd();
  RelayConnectionEnd(const RelayConnectionEnd&) = delete;
  RelayConnectionEnd& operator=(const RelayConnectionEnd&) = delete;

  // From now on the token is removed when the connection ends.
  void HoldOwnToken(std::string token) { ownToken_ = std::move(token); }
  const std::string& ownToken() const { return ownToken_; }

 private:
  RelayHost& host_;
  FramedConnection& connection_;
  std::string ownToken_;
};

// One game connection from its hello to its end: the game it speaks for and
// the translation of its requests into account-server requests. Used on one
// handler thread; owns the connection throughout.
//
// The hello decides which game the connection speaks for; a refused hello
// gets one error reply and the connection is closed, and a first frame that
// is missing, of another opcode or not JSON closes it with nothing sent.
// After that, every request frame gets exactly one reply, in order, until
// the game closes the connection or a read or write fails. Requests are
// relayed through the host's ServerClient with the connection's game filled
// in by the launcher, never taken from the request. An account-server failure
// becomes the failure reply of the request concerned and never ends the
// connection. A request payload that is not JSON, or not an object, counts as
// an empty object, and a field of the wrong type as absent. A hello frame
// longer than a few KiB is not read: the connection is closed with nothing
// sent.
class RelaySession {
 public:
  RelaySession(RelayHost& host, FramedConnection connection)
      : host_(host), connection_(std::move(connection)) {}
  // A session that was never run still closes its connection through the host.
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  // Serves the connection until it ends. However Run returns, the
  // connection is closed through the host and its own token, if the hello
  // issued one, is no longer registered.
  void Run();

 private:
  // The hello: true once the game is admitted and the reply is sent.
  bool Admit(RelayConnectionEnd& end);
  // The reply to one admitted request; its opcode goes to *opcode.
  Json HandleRequest(const Frame& frame, std::uint16_t* opcode);

  RelayHost& host_;
  FramedConnection connection_;
  // Fixed by the hello.
  std::string game_;
};

// Serves one game connection on the calling (handler) thread; see
// RelaySession.
void HandleClient(RelayHost& host, FramedConnection connection);

}  // namespace cv
