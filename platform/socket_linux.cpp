#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace cv::platform {

namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }
SocketHandle Handle(int fd) { return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd); }

// Frames go out as a header write followed by a payload write, and each side
// waits for the other's reply: with Nagle's algorithm the payload would sit
// behind the peer's delayed acknowledgement (tens of milliseconds a frame).
void SendWithoutDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

bool SocketStartup() { return true; }

SocketHandle ConnectTcp(const std::string& host, std::uint16_t port) {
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
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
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

long SocketSend(SocketHandle socket, const void* bytes, std::size_t count) {
  if (socket == kInvalidSocket) return -1;
  ssize_t n;
  do {
    n = ::send(Fd(socket), bytes, count, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long SocketRecv(SocketHandle socket, void* buffer, std::size_t count) {
  if (socket == kInvalidSocket) return -1;
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, count, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void ShutdownSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::shutdown(Fd(socket), SHUT_RDWR);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(Fd(socket));
}

std::uint16_t SocketLocalPort(SocketHandle socket) {
  if (socket == kInvalidSocket) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace cv::platform
