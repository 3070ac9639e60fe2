#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/raw_socket.h"

namespace cvtest {
namespace {

SOCKET Sock(RawSocket s) { return static_cast<SOCKET>(s); }

// Winsock counts its users: each socket made here holds the library ready
// for itself, whatever the test's own main did.
bool Ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET NewSocket() {
  if (!Ready()) return INVALID_SOCKET;
  // Not inherited by the programs a test starts.
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Clamp(std::size_t count) { return count > 0x7fffffff ? 0x7fffffff : static_cast<int>(count); }

}  // namespace

// Under Wine a socket's system descriptor stays with the wineserver until
// this process first receives or sends on it, and Wine's TCP table names as
// a connection's owner only a process that holds its descriptor: a test peer
// connected but silent would look ownerless to the local service's same-user
// check, and be refused. So the connect is started without blocking and a
// receive that cannot block is made while it is under way, which fetches the
// descriptor before the service can have looked (changing nothing else);
// then the connect is waited for. Windows knows the owner from the start.
RawSocket RawConnectLoopback(std::uint16_t port, int timeoutSeconds) {
  const SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return kNoRawSocket;
  const DWORD ms = static_cast<DWORD>(timeoutSeconds) * 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  sockaddr_in a = Loopback(port);
  u_long nonBlocking = 1;
  bool connected = ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
  if (connected) {
    connected =
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK;
    char byte;
    ::recv(s, &byte, 1, MSG_PEEK);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{timeoutSeconds > 0 ? timeoutSeconds : 3600, 0};
    // A refused connect shows in the exception set.
    connected = connected && ::select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable);
  }
  u_long blocking = 0;
  if (!connected || ::ioctlsocket(s, FIONBIO, &blocking) != 0) {
    ::closesocket(s);
    return kNoRawSocket;
  }
  return static_cast<RawSocket>(s);
}

RawSocket RawListenLoopback(std::uint16_t* port) {
  const SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return kNoRawSocket;
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    return kNoRawSocket;
  }
  *port = ntohs(a.sin_port);
  return static_cast<RawSocket>(s);
}

bool RawSocketPair(RawSocket ends[2]) {
  std::uint16_t port = 0;
  const RawSocket listener = RawListenLoopback(&port);
  if (listener == kNoRawSocket) return false;
  const RawSocket client = RawConnectLoopback(port, 0);
  const SOCKET server = client == kNoRawSocket ? INVALID_SOCKET : ::accept(Sock(listener), nullptr, nullptr);
  RawClose(listener);
  if (server == INVALID_SOCKET) {
    RawClose(client);
    return false;
  }
  ends[0] = static_cast<RawSocket>(server);
  ends[1] = client;
  return true;
}

long RawSend(RawSocket socket, const void* bytes, std::size_t count) {
  const int n = ::send(Sock(socket), static_cast<const char*>(bytes), Clamp(count), 0);
  return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

long RawRecv(RawSocket socket, void* buffer, std::size_t count) {
  const int n = ::recv(Sock(socket), static_cast<char*>(buffer), Clamp(count), 0);
  if (n != SOCKET_ERROR) return static_cast<long>(n);
  return ::WSAGetLastError() == WSAECONNRESET ? kRawReset : -1;
}

bool RawShutdownWrite(RawSocket socket) { return ::shutdown(Sock(socket), SD_SEND) == 0; }

void RawResetOnClose(RawSocket socket) {
  linger hard{1, 0};
  ::setsockopt(Sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

void RawClose(RawSocket socket) {
  if (socket != kNoRawSocket) ::closesocket(Sock(socket));
}

}  // namespace cvtest
