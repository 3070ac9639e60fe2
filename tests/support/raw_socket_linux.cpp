/*
 * Implements the raw test sockets on Linux by carrying a file descriptor inside the wider
 * RawSocket value. Sockets are opened close-on-exec, so a program started by a test does not
 * inherit one and keep its connection open. The caller owns each handle returned and frees it with
 * RawClose; a failure after the socket was made closes it first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "support/raw_socket.h"

namespace cvtest {
namespace {

int Fd(RawSocket s) { return static_cast<int>(s); }

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

RawSocket RawConnectLoopback(std::uint16_t port, int timeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoRawSocket;
  timeval tv{};
  // Set before the connect because on Linux the send time-out bounds that as well. Zero means no
  // time-out.
  tv.tv_sec = timeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return kNoRawSocket;
  }
  return static_cast<RawSocket>(fd);
}

RawSocket RawListenLoopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoRawSocket;
  // Port 0 lets the system choose; getsockname then overwrites the address with the port really
  // bound, which is why it must follow bind.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return kNoRawSocket;
  }
  *port = ntohs(a.sin_port);
  return static_cast<RawSocket>(fd);
}

bool RawSocketPair(RawSocket ends[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ends[0] = static_cast<RawSocket>(fds[0]);
  ends[1] = static_cast<RawSocket>(fds[1]);
  return true;
}

long RawSend(RawSocket socket, const void* bytes, std::size_t count) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and by default
    // end the test; with it the call fails with EPIPE. The count returned may be smaller than the
    // one asked for.
    n = ::send(Fd(socket), bytes, count, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long RawRecv(RawSocket socket, void* buffer, std::size_t count) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, count, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ECONNRESET ? kRawReset : -1;
  return static_cast<long>(n);
}

bool RawShutdownWrite(RawSocket socket) { return ::shutdown(Fd(socket), SHUT_WR) == 0; }

void RawResetOnClose(RawSocket socket) {
  // Lingering switched on with zero seconds makes close drop unsent data and send a TCP reset,
  // which a peer's RawRecv reports as kRawReset.
  linger hard{1, 0};
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void RawClose(RawSocket socket) {
  if (socket != kNoRawSocket) ::close(Fd(socket));
}

}  // namespace cvtest
