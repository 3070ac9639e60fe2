#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/socket.h"

namespace cv::platform {

namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }
SocketHandle Handle(SOCKET s) { return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s); }

// Frames go out as a header write followed by a payload write, and each side
// waits for the other's reply: with Nagle's algorithm the payload would sit
// behind the peer's delayed acknowledgement (tens of milliseconds a frame).
void SendWithoutDelay(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// A socket the launcher creates must not be inherited by the games it starts.
void NotInherited(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

int Clamp(std::size_t count) { return count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count); }

// Connects `s` to `address`, giving up after `timeout` when it is not zero.
// The socket is blocking again afterwards.
bool ConnectWithin(SOCKET s, const sockaddr* address, int length, std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return ::connect(s, address, length) == 0;
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return false;
  bool connected = ::connect(s, address, length) == 0;
  if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const long long ms = timeout.count();
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // A refused connect shows in the exception set on Windows.
    if (::select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable)) {
      int error = 0;
      int size = sizeof error;
      connected =
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
    }
  }
  u_long blocking = 0;
  return ::ioctlsocket(s, FIONBIO, &blocking) == 0 && connected;
}

long Result(int n) {
  if (n != SOCKET_ERROR) return static_cast<long>(n);
  return ::WSAGetLastError() == WSAETIMEDOUT ? kSocketTimedOut : -1;
}

}  // namespace

bool SocketStartup() {
  // Winsock counts its start-ups; the process keeps the library for its
  // whole life, so it is started once however often this is called.
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data{};
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    if (started && (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2)) {
      ::WSACleanup();
      started = false;
    }
  });
  return started;
}

SocketHandle ConnectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    if (list) ::freeaddrinfo(list);
    return kInvalidSocket;
  }
  SOCKET connected = INVALID_SOCKET;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    NotInherited(s);
    if (ConnectWithin(s, a->ai_addr, static_cast<int>(a->ai_addrlen), timeout)) {
      SendWithoutDelay(s);
      connected = s;
      break;
    }
    ::closesocket(s);
  }
  ::freeaddrinfo(list);
  return Handle(connected);
}

SocketHandle ListenTcp4(const std::string& address, std::uint16_t port, int backlog) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  NotInherited(s);
  // SO_REUSEADDR on Windows would let a second listener take the port from
  // under the first; exclusive use is what the POSIX option amounts to here
  // (a port in TIME_WAIT can be bound again either way).
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, backlog) != 0) {
    ::closesocket(s);
    return kInvalidSocket;
  }
  return Handle(s);
}

SocketHandle AcceptSocket(SocketHandle listener) {
  if (listener == kInvalidSocket) return kInvalidSocket;
  SOCKET s;
  do {
    s = ::accept(Sock(listener), nullptr, nullptr);
  } while (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINTR);
  if (s != INVALID_SOCKET) {
    NotInherited(s);
    SendWithoutDelay(s);
  }
  return Handle(s);
}

long SocketSend(SocketHandle socket, const void* bytes, std::size_t count) {
  if (socket == kInvalidSocket) return -1;
  int n;
  do {
    n = ::send(Sock(socket), static_cast<const char*>(bytes), Clamp(count), 0);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  return Result(n);
}

long SocketRecv(SocketHandle socket, void* buffer, std::size_t count) {
  if (socket == kInvalidSocket) return -1;
  int n;
  do {
    n = ::recv(Sock(socket), static_cast<char*>(buffer), Clamp(count), 0);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  return Result(n);
}

bool SetSocketTimeouts(SocketHandle socket, std::chrono::milliseconds timeout) {
  if (socket == kInvalidSocket) return false;
  // Whole milliseconds; zero is no limit, as on the other platforms.
  const long long ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD value = ms > 0x7fffffffLL ? 0x7fffffff : static_cast<DWORD>(ms);
  const char* bytes = reinterpret_cast<const char*>(&value);
  return ::setsockopt(Sock(socket), SOL_SOCKET, SO_RCVTIMEO, bytes, sizeof value) == 0 &&
         ::setsockopt(Sock(socket), SOL_SOCKET, SO_SNDTIMEO, bytes, sizeof value) == 0;
}

// Ending the connection does not by itself wake a call already blocked on
// the socket in another thread (Wine leaves such a receive waiting for
// good): cancelling every call pending on the handle does, and the woken
// call fails.
void ShutdownSocket(SocketHandle socket) {
  if (socket == kInvalidSocket) return;
  ::shutdown(Sock(socket), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(Sock(socket)), nullptr);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::closesocket(Sock(socket));
}

std::uint16_t SocketLocalPort(SocketHandle socket) {
  if (socket == kInvalidSocket) return 0;
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace cv::platform
