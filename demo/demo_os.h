// The few operating-system calls the demo game makes, for POSIX systems and
// for Windows (Winsock). The demo game is a game, not part of the launcher, so
// it carries this small shim of its own instead of the launcher's platform
// layer.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace demo_os {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline const Socket kNoSocket = -1;
#endif

// Starts the socket library once per process; false when it cannot be used.
inline bool SocketsReady() {
#ifdef _WIN32
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
#else
  return true;
#endif
}

inline void CloseSocket(Socket s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// A TCP connection to 127.0.0.1:port, or kNoSocket.
inline Socket ConnectLoopback(uint16_t port) {
  if (!SocketsReady()) return kNoSocket;
  Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
#ifdef _WIN32
    int saved = WSAGetLastError();
    CloseSocket(s);
    WSASetLastError(saved);
#else
    int saved = errno;
    CloseSocket(s);
    errno = saved;
#endif
    return kNoSocket;
  }
  return s;
}

// The text of the last failed socket call of this thread.
inline std::string LastSocketError() {
#ifdef _WIN32
  return std::system_category().message(WSAGetLastError());
#else
  return std::strerror(errno);
#endif
}

// One send or receive of at most n bytes: the count moved, 0 at the peer's
// end of stream, negative on failure. Interrupted calls are repeated.
inline long SendSome(Socket s, const char* data, size_t n) {
  const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
#ifdef _WIN32
  return ::send(s, data, chunk, 0);
#else
  while (true) {
    long w = ::send(s, data, static_cast<size_t>(chunk), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    return w;
  }
#endif
}

inline long ReceiveSome(Socket s, char* data, size_t n) {
  const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
#ifdef _WIN32
  return ::recv(s, data, chunk, 0);
#else
  while (true) {
    long r = ::recv(s, data, static_cast<size_t>(chunk), 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
#endif
}

inline long ProcessId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

inline std::tm LocalTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

// The full path of this program's file; `argv0` made absolute when the system
// will not say.
inline std::filesystem::path OwnProgramPath(const char* argv0) {
  std::error_code ec;
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n > 0 && n < buffer.size()) {
    buffer.resize(n);
    return std::filesystem::path(buffer);
  }
#else
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
#endif
  return std::filesystem::absolute(argv0, ec);
}

// Calls `onStop` (which must only store to an atomic) when the user or the
// system asks the program to end: SIGINT/SIGTERM, or on Windows Ctrl+C, the
// console closing, log-off and shutdown.
using StopHandler = void (*)();

namespace detail {
inline StopHandler g_onStop = nullptr;
#ifdef _WIN32
inline BOOL WINAPI OnConsoleEvent(DWORD) {
  if (g_onStop) g_onStop();
  return TRUE;
}
#else
inline void OnSignal(int) {
  if (g_onStop) g_onStop();
}
#endif
}  // namespace detail

inline void OnStopRequest(StopHandler onStop) {
  detail::g_onStop = onStop;
#ifdef _WIN32
  SetConsoleCtrlHandler(detail::OnConsoleEvent, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = detail::OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
#endif
}

}  // namespace demo_os
