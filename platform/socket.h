#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// Blocking TCP sockets, the operating system's part of the frame transport.
// Each call blocks until it completes or the connection fails; only a connect
// given a time-out and a socket given SetSocketTimeouts are bounded.
namespace cv::platform {

// An OS socket handle wide enough for every platform's native type.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = static_cast<SocketHandle>(-1);

// Prepares the socket library for this process. Succeeds at once where no
// preparation is needed.
bool SocketStartup();

// Returned by SocketSend and SocketRecv when the socket's time-out passed
// without a byte moving.
inline constexpr long kSocketTimedOut = -2;

// Resolves `host` (IPv4 and IPv6, stream sockets) with `port` as the service
// and connects to the first address that accepts, in the resolver's order.
// With a non-zero `timeout`, an address that has not answered within it
// counts as refusing. Returns kInvalidSocket when the name does not resolve
// or nothing accepted. The socket returned blocks, without time-outs.
SocketHandle ConnectTcp(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

// From now on each send and each receive on `socket` fails with
// kSocketTimedOut once `timeout` passes without a byte moving; zero removes
// the limit. False when the system refused the setting.
bool SetSocketTimeouts(SocketHandle socket, std::chrono::milliseconds timeout);

// An IPv4 listening socket with SO_REUSEADDR on `address` (dotted IPv4 text
// only, no names). Returns kInvalidSocket, with nothing left open, when the
// address does not parse or bind or listen fails.
SocketHandle ListenTcp4(const std::string& address, std::uint16_t port, int backlog);

// Blocks until a peer connects. Returns kInvalidSocket on failure, including
// when another thread has released the listener with ShutdownSocket.
SocketHandle AcceptSocket(SocketHandle listener);

// One send / one receive. Returns the byte count, 0 when the peer has closed
// (receive only), kSocketTimedOut (see SetSocketTimeouts), or another
// negative value on error. A send to a closed peer fails
// with a negative result instead of raising a signal. Interrupted calls are
// restarted.
long SocketSend(SocketHandle socket, const void* bytes, std::size_t count);
long SocketRecv(SocketHandle socket, void* buffer, std::size_t count);

// Ends both directions of the connection without freeing the handle. This is
// what wakes a thread blocked in AcceptSocket or SocketRecv on the handle.
void ShutdownSocket(SocketHandle socket);

// Frees the handle. Does nothing for kInvalidSocket.
void CloseSocket(SocketHandle socket);

// The local port the socket is bound to, 0 when unknown.
std::uint16_t SocketLocalPort(SocketHandle socket);

}  // namespace cv::platform
