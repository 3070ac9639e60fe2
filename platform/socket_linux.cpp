/*
 * Implements blocking TCP sockets on POSIX descriptors. Fd and Handle translate between
 * descriptors and the portable handle, and the calls that take a handle turn away kInvalidSocket
 * before they reach the system. ConnectTcp and AcceptSocket hand out sockets with Nagle's
 * algorithm off. Sends and receives end in Result, which reads errno, so no other call may come
 * between the system call and it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/socket.h"

namespace cv::platform {

namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }
// A failed call's -1 becomes kInvalidSocket, so callers can pass a descriptor on without testing
// it first.
SocketHandle Handle(int fd) { return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd); }

// Frames go out as a header write followed by a payload write, and each side
// waits for the other's reply: with Nagle's algorithm the payload would sit
// behind the peer's delayed acknowledgement (tens of milliseconds a frame).
void SendWithoutDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects `fd` to `address`, giving up after `timeout` when it is not zero.
// The socket is blocking again afterwards.
bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) {
    int rc;
    do {
      rc = ::connect(fd, address, length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = ::connect(fd, address, length) == 0;
  // The attempt goes on in the background in both cases, so it is waited for rather than started
  // again.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Recomputed on every pass, so that interrupted polls do not stretch the limit: with 500 ms
      // allowed and a signal after 200, the next poll waits about 300.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) break;
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 1) {
        // poll also reports a refused connect as ready, so SO_ERROR decides whether the connection
        // was really made.
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
      }
      break;
    }
  }
  // The old flags are restored after a failure too, and a socket that cannot be made blocking
  // again counts as not connected.
  return ::fcntl(fd, F_SETFL, flags) == 0 && connected;
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 and 500000. Zero or a negative
// time gives a zero timeval, which the socket options take as no limit.
timeval ToTimeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  if (timeout > std::chrono::milliseconds::zero()) {
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  }
  return tv;
}

// An expired SO_RCVTIMEO or SO_SNDTIMEO shows as EAGAIN on a blocking socket. Byte counts, 0 and
// the -1 of other errors pass through unchanged.
long Result(ssize_t n) {
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kSocketTimedOut;
  return static_cast<long>(n);
}

}  // namespace

bool SocketStartup() { return true; }

SocketHandle ConnectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    if (list) freeaddrinfo(list);
    return kInvalidSocket;
  }
  int connected = -1;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // A new socket for every address, because one whose connect failed cannot portably be used
    // again, and the family may differ. SOCK_CLOEXEC keeps it out of programs this process starts.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (ConnectWithin(fd, a->ai_addr, a->ai_addrlen, timeout)) {
      SendWithoutDelay(fd);
      connected = fd;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(list);
  return Handle(connected);
}

SocketHandle ListenTcp4(const std::string& address, std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return kInvalidSocket;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The steps run in this order and stop at the first failure. inet_pton returns 1 just for valid
  // dotted text, so a host name ends here.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return kInvalidSocket;
  }
  return Handle(fd);
}

SocketHandle AcceptSocket(SocketHandle listener) {
  if (listener == kInvalidSocket) return kInvalidSocket;
  int fd;
  do {
    fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) SendWithoutDelay(fd);
  return Handle(fd);
}

bool SetSocketTimeouts(SocketHandle socket, std::chrono::milliseconds timeout) {
  if (socket == kInvalidSocket) return false;
  const timeval tv = ToTimeval(timeout);
  // If the first setting is refused the second is not tried; if the second is refused, the receive
  // limit stays in force although the result is false.
  return ::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(Fd(socket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// May take fewer bytes than `count`, so a caller with a whole frame to send must go on from the
// returned count.
long SocketSend(SocketHandle socket, const void* bytes, std::size_t count) {
  if (socket == kInvalidSocket) return -1;
  ssize_t n;
  do {
    n = ::send(Fd(socket), bytes, count, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return Result(n);
}

long SocketRecv(SocketHandle socket, void* buffer, std::size_t count) {
  if (socket == kInvalidSocket) return -1;
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, count, 0);
  } while (n < 0 && errno == EINTR);
  return Result(n);
}

void ShutdownSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::shutdown(Fd(socket), SHUT_RDWR);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(Fd(socket));
}

std::uint16_t SocketLocalPort(SocketHandle socket) {
  if (socket == kInvalidSocket) return 0;
  // Large enough for either address family; the family the system fills in selects the cast below.
  // Ports are stored in network byte order. After binding to port 0 this gives the port the system
  // chose.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace cv::platform
