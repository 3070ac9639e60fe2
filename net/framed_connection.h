#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/json_util.h"
#include "net/operations.h"
#include "platform/socket.h"

namespace cv {

// Largest payload a frame may carry; a payload of exactly this size is allowed.
inline constexpr std::uint32_t kMaxFramePayload = 16u * 1024u * 1024u;

// Size of the header that precedes every payload: length (u32), opcode (u16),
// version (u16), all big-endian.
inline constexpr std::size_t kFrameHeaderSize = 8;

// The error reply in both conversations: payload {"message": text}.
inline constexpr std::uint16_t kErrorOpcode = Wire(Op::Error);

struct Frame {
  std::uint16_t opcode = 0;
  std::uint16_t version = 1;
  std::string payload;  // raw bytes, not checked by the transport
};

class TlsClientContext;
class TlsSession;

// Bytes taken from a socket ahead of their reader. Whatever has arrived is
// received in one call, up to kCapacity bytes, so that a frame's header and
// payload, or a TLS record's header and body, cost one receive and not one
// each. Owned by one FramedConnection (on the heap, so that its address
// survives a move of the connection) and used on that connection's thread
// only: by its plain reads and by its TLS session's transport.
class ReceiveBuffer {
 public:
  // Room for a TLS record of the largest size with its header and the
  // header of the next.
  static constexpr std::size_t kCapacity = 17 * 1024;

  ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  // Up to `count` bytes into `out`: those already taken, when there are
  // any; otherwise one receive on `socket`, straight into `out` when it can
  // hold kCapacity bytes. The results are SocketRecv's; nothing taken is
  // lost when that receive fails.
  long Receive(platform::SocketHandle socket, void* out, std::size_t count);

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t begin_ = 0;  // the first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte taken from the socket
};

// Limits on the waits of one client connection; zero means no limit.
struct ConnectionTimeouts {
  // For each resolved address tried by Connect.
  std::chrono::milliseconds connect{0};
  // For each read and write, the TLS handshake included, during which not a
  // byte moves. A read or write that runs into it fails like any other.
  std::chrono::milliseconds transfer{0};
};

// One TCP connection carrying frames, plain or through a TLS session.
// Owns the socket and the session; moving leaves the source closed. Used by
// one thread at a time: it has no lock of its own. A read or write that fails
// does not close the connection; its owner decides what happens next. Reads
// take whatever has arrived on the socket (see ReceiveBuffer), so nothing
// else may read the socket while the connection holds it; Close discards
// what was taken and not yet read.
class FramedConnection {
 public:
  FramedConnection();
  // Takes over an already connected socket (plain, no TLS).
  explicit FramedConnection(platform::SocketHandle connected);
  ~FramedConnection();
  FramedConnection(FramedConnection&& other) noexcept;
  FramedConnection& operator=(FramedConnection&& other) noexcept;
  FramedConnection(const FramedConnection&) = delete;
  FramedConnection& operator=(const FramedConnection&) = delete;

  // Closes the current connection, then connects to the first resolved
  // address of `host` that accepts. Without `limits` nothing is bounded:
  // neither the connect nor any later read or write.
  bool Connect(const std::string& host, std::uint16_t port, const ConnectionTimeouts& limits = {});

  // Sends the TLS close-notify (best effort), frees the session and closes
  // the socket. Closing a closed connection does nothing.
  void Close();

  // True while a socket is held (whether or not the peer is still there).
  bool IsOpen() const { return socket_ != platform::kInvalidSocket; }
  bool HasTls() const { return tls_ != nullptr; }
  platform::SocketHandle socket() const { return socket_; }

  bool ReadExact(void* buffer, std::size_t count);
  bool WriteExact(const void* bytes, std::size_t count);

  // Nothing on a closed connection, a failed read, or an announced length
  // above `maxPayload` (at most kMaxFramePayload); after that last case the
  // stream is out of step and must not be read again.
  std::optional<Frame> ReadFrame(std::uint32_t maxPayload = kMaxFramePayload);
  // False, with nothing sent, for a payload above kMaxFramePayload.
  bool WriteFrame(const Frame& frame);

  // Runs the TLS handshake on the open socket, expecting the server's
  // certificate to chain to `context`'s authorities and to name `host`. On
  // success every later read and write goes through the session. On failure
  // the plain socket stays open (the caller closes it) and *error, when asked
  // for, says why.
  bool StartTls(const TlsClientContext* context, const std::string& host, std::string* error = nullptr);

 private:
  // Made by the first read after opening, freed by Close.
  ReceiveBuffer& Received();

  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::unique_ptr<ReceiveBuffer> received_;
  std::unique_ptr<TlsSession> tls_;
};

// The server side: one listening socket. Close may be called from another
// thread than the one blocked in Accept, and releases it.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool IsOpen() const { return socket_.load() != platform::kInvalidSocket; }
  // The bound port (useful after listening on port 0), 0 when not listening.
  std::uint16_t LocalPort() const;
  // Stops listening; a thread blocked in Accept on this listener returns
  // nothing. Closing a closed listener does nothing.
  void Close();

 private:
  friend bool Listen(Listener&, const std::string&, std::uint16_t, int);
  friend std::optional<FramedConnection> Accept(Listener&);
  // Written by Listen/Close and read by Accept, possibly on different
  // threads, hence atomic.
  std::atomic<platform::SocketHandle> socket_{platform::kInvalidSocket};
};

// Closes whatever `listener` held, then listens on `address` (dotted IPv4
// text) and `port`. On failure the listener is left closed.
bool Listen(Listener& listener, const std::string& address, std::uint16_t port, int backlog);

// Blocks until a peer connects. Nothing when the listener is not open, the
// accept fails, or another thread closed the listener meanwhile.
std::optional<FramedConnection> Accept(Listener& listener);

// Prepares the socket library once per process; a failure is not remembered.
// Call from the GUI thread (the flag has no lock).
bool NetworkStartup();

// Serialises `value` compactly (raw UTF-8, no spaces) into the payload of a
// version-1 frame. Nothing when `value` holds text that is not valid UTF-8:
// such a value must never reach the wire.
std::optional<Frame> MakeJsonFrame(std::uint16_t opcode, const Json& value);

// The compact strict-UTF-8 text of `value`, or nothing when it holds text that
// is not valid UTF-8. Never throws.
std::optional<std::string> SerializeJson(const Json& value);

// Deepest nesting of arrays and objects ParseJsonPayload accepts. Copying
// and serialising a JSON value recurse once per level, so a payload nested
// deeper (a few hundred kilobytes of brackets are enough) would overflow the
// stack of whichever thread later copies or sends it.
inline constexpr int kMaxJsonDepth = 512;

// Parses a payload that must be exactly one JSON value (surrounding
// whitespace allowed, no comments) nested no deeper than kMaxJsonDepth.
// Never throws; anything else, the empty payload included, gives the invalid
// marker (test with IsInvalidJson).
Json ParseJsonPayload(const std::string& payload);

// True for the invalid marker of ParseJsonPayload.
inline bool IsInvalidJson(const Json& value) { return value.is_discarded(); }

}  // namespace cv
