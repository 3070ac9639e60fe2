#pragma once

#include <cstddef>
#include <cstdint>

// A test's own TCP sockets on the loopback address, made with the system's
// socket calls directly so that a test peer shares no code with the
// launcher's transport (platform/socket.h). Every call restarts when
// interrupted and never raises a signal.
namespace cvtest {

// The system's socket handle (a file descriptor, a SOCKET), wide enough for
// either and convertible to cv::platform::SocketHandle.
using RawSocket = std::uintptr_t;
inline constexpr RawSocket kNoRawSocket = static_cast<RawSocket>(-1);

// A socket connected to 127.0.0.1:`port` whose every later send and receive
// gives up after `timeoutSeconds`; kNoRawSocket when the connect failed.
RawSocket RawConnectLoopback(std::uint16_t port, int timeoutSeconds);

// A socket listening on 127.0.0.1 at a port the system chose (told in
// *port); kNoRawSocket when that failed.
RawSocket RawListenLoopback(std::uint16_t* port);

// Two connected stream sockets, both ends of this process: a Unix socket
// pair on Linux, a loopback TCP connection on Windows (which has no socket
// pairs). False, with nothing left open, when they could not be made.
bool RawSocketPair(RawSocket ends[2]);

// One send: the byte count, or a negative value on error.
long RawSend(RawSocket socket, const void* bytes, std::size_t count);

// Returned by RawRecv when the peer reset the connection.
inline constexpr long kRawReset = -2;
// One receive: the byte count, 0 once the peer has closed in order,
// kRawReset, or -1 on another error (the time-out passing included).
long RawRecv(RawSocket socket, void* buffer, std::size_t count);

// Ends this side's sending; the peer reads the end of the stream.
bool RawShutdownWrite(RawSocket socket);

// Makes the next RawClose reset the connection instead of closing it in
// order.
void RawResetOnClose(RawSocket socket);

// Frees the handle. Does nothing for kNoRawSocket.
void RawClose(RawSocket socket);

}  // namespace cvtest
