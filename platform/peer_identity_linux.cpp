#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/peer_identity.h"

namespace cv::platform {
namespace {

// One endpoint of a TCP connection as the kernel keeps it: 16 address bytes
// (an IPv4 address is held in its IPv4-mapped IPv6 form) and the port in host
// order.
struct Endpoint {
  unsigned char addr[16] = {};
  uint16_t port = 0;
  bool v4 = false;
};

std::optional<Endpoint> FromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    e.addr[10] = 0xff;
    e.addr[11] = 0xff;
    std::memcpy(e.addr + 12, &sin.sin_addr, 4);
    e.port = ntohs(sin.sin_port);
    e.v4 = true;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr, &sin6.sin6_addr, 16);
    e.port = ntohs(sin6.sin6_port);
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    e.v4 = std::memcmp(e.addr, kMappedPrefix, 12) == 0;
    return e;
  }
  return std::nullopt;
}

// Result of one look-up: the owner uid when the peer's socket was found in a
// state that carries data (see kLiveStates), nothing when the table answered
// that it holds no such socket, and `unavailable` when the table could not be
// asked or its answer cannot tell.
struct Lookup {
  bool unavailable = false;
  std::optional<uid_t> uid;
};

// A peer that has sent its request and half-closed its side at once is no
// longer established by the time it is looked up, yet it is still the
// process that connected: every state in which its socket still belongs to
// it counts. A socket that its process has closed belongs to nobody (it has
// no inode), and the kernel soon reports it as root's: it never counts.
constexpr int kLiveStates[] = {TCP_ESTABLISHED, TCP_FIN_WAIT1, TCP_FIN_WAIT2, TCP_CLOSE_WAIT, TCP_CLOSING};

bool IsLiveState(int state) {
  for (int s : kLiveStates) {
    if (s == state) return true;
  }
  return false;
}

std::atomic<int> forcedDiagError{0};

// Sends the kernel's socket-diagnostics interface the request for the one
// socket whose local endpoint is `local` and remote endpoint is `remote`, and
// reads its answer into `buffer`: the answer's size, or -1.
ssize_t AskDiag(int family, const Endpoint& local, const Endpoint& remote, char* buffer, size_t size) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  for (int state : kLiveStates) message.request.idiag_states |= 1u << state;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  if (family == AF_INET) {
    std::memcpy(&message.request.id.idiag_src[0], local.addr + 12, 4);
    std::memcpy(&message.request.id.idiag_dst[0], remote.addr + 12, 4);
  } else {
    std::memcpy(message.request.id.idiag_src, local.addr, 16);
    std::memcpy(message.request.id.idiag_dst, remote.addr, 16);
  }
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(message))) {
    ::close(nl);
    return -1;
  }
  ssize_t got;
  do {
    got = ::recv(nl, buffer, size, 0);
  } while (got < 0 && errno == EINTR);
  ::close(nl);
  return got;
}

// Writes into `buffer` the error answer a kernel gives, for the testing
// hook; returns its size.
ssize_t ForgedDiagError(int error, char* buffer) {
  auto* h = reinterpret_cast<nlmsghdr*>(buffer);
  std::memset(h, 0, NLMSG_LENGTH(sizeof(nlmsgerr)));
  h->nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
  h->nlmsg_type = NLMSG_ERROR;
  h->nlmsg_seq = 1;
  static_cast<nlmsgerr*>(NLMSG_DATA(h))->error = -error;
  return static_cast<ssize_t>(h->nlmsg_len);
}

// Asks the socket-diagnostics interface for the one socket whose local
// endpoint is `local` and remote endpoint is `remote`.
Lookup QueryDiag(int family, const Endpoint& local, const Endpoint& remote) {
  Lookup result;
  alignas(nlmsghdr) char buffer[8192];
  const int forced = forcedDiagError.load();
  const ssize_t got =
      forced != 0 ? ForgedDiagError(forced, buffer) : AskDiag(family, local, remote, buffer, sizeof(buffer));
  if (got <= 0) {
    result.unavailable = true;
    return result;
  }
  int remaining = static_cast<int>(got);
  // NLMSG_OK compares the unsigned message length with the signed remainder
  // (already known to be positive there); clang flags the macro's comparison.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
#pragma GCC diagnostic pop
    if (h->nlmsg_type == NLMSG_ERROR) {
      // Every error counts as unknown, ENOENT included: a kernel without the
      // TCP diagnostics handler gives the same ENOENT as one that holds no
      // such socket, and only the text tables can tell them apart.
      result.unavailable = true;
      return result;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (IsLiveState(diag->idiag_state) && diag->idiag_inode != 0) result.uid = diag->idiag_uid;
      return result;
    }
  }
  result.unavailable = true;
  return result;
}

// The kernel prints each 32-bit word of an address in its in-memory order as
// eight upper-case hex digits, and the port as four.
std::string ProcAddress(const unsigned char* bytes, size_t count, uint16_t port) {
  std::string text;
  char word[16];
  for (size_t i = 0; i < count; i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes + i, 4);
    std::snprintf(word, sizeof(word), "%08X", w);
    text += word;
  }
  std::snprintf(word, sizeof(word), ":%04X", port);
  text += word;
  return text;
}

// Reads /proc/net/tcp or /proc/net/tcp6 for the socket with the given
// endpoints in the kernel's text form.
Lookup QueryProc(const char* file, const std::string& local, const std::string& remote) {
  Lookup result;
  std::ifstream in(file);
  if (!in) {
    result.unavailable = true;
    return result;
  }
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    if (loc != local || rem != remote) continue;
    // The state column is the kernel's state number in two hex digits.
    const unsigned long number = std::strtoul(state.c_str(), nullptr, 16);
    if (IsLiveState(static_cast<int>(number)) && inode != 0) result.uid = static_cast<uid_t>(uid);
    return result;
  }
  return result;
}

// The owner of the peer's socket: the one whose local endpoint is `peer` and
// remote endpoint is `self`. An IPv4 peer may be an IPv6 socket talking to an
// IPv4-mapped address, so both families are asked.
Lookup FindPeerOwnerDiag(const Endpoint& self, const Endpoint& peer) {
  bool anyAnswer = false;
  if (self.v4 && peer.v4) {
    Lookup v4 = QueryDiag(AF_INET, peer, self);
    if (v4.uid) return v4;
    anyAnswer = !v4.unavailable;
  }
  Lookup v6 = QueryDiag(AF_INET6, peer, self);
  if (!v6.uid) v6.unavailable = v6.unavailable && !anyAnswer;
  return v6;
}

// The same look-up through the text tables, for kernels without the
// diagnostics interface.
Lookup FindPeerOwnerProc(const Endpoint& self, const Endpoint& peer) {
  bool anyTable = false;
  if (self.v4 && peer.v4) {
    Lookup v4 = QueryProc("/proc/net/tcp", ProcAddress(peer.addr + 12, 4, peer.port),
                          ProcAddress(self.addr + 12, 4, self.port));
    if (v4.uid) return v4;
    anyTable = !v4.unavailable;
  }
  Lookup v6 = QueryProc("/proc/net/tcp6", ProcAddress(peer.addr, 16, peer.port),
                        ProcAddress(self.addr, 16, self.port));
  if (!v6.uid) v6.unavailable = v6.unavailable && !anyTable;
  return v6;
}

}  // namespace

namespace {

// A listening socket in /proc/net/tcp{,6} that conflicts with 127.0.0.1 at
// `port`: its owner and inode.
struct Listening {
  unsigned long uid = 0;
  unsigned long inode = 0;
};

std::optional<Listening> FindListening(const char* file, std::uint16_t port, bool v6) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  char portText[8];
  std::snprintf(portText, sizeof(portText), ":%04X", port);
  unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const unsigned char any[16] = {};
  const std::string wanted[] = {
      v6 ? ProcAddress(any, 16, port) : ProcAddress(any, 4, port),
      v6 ? ProcAddress(loopback, 16, port) : ProcAddress(loopback + 12, 4, port),
  };
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits;
    Listening found;
    unsigned long timeout = 0;
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> found.uid >> timeout >>
          found.inode)) {
      continue;
    }
    if (std::strtoul(state.c_str(), nullptr, 16) != TCP_LISTEN) continue;
    if (loc == wanted[0] || loc == wanted[1]) return found;
  }
  return std::nullopt;
}

// The process holding the socket with `inode`, looked for among the
// processes whose descriptors this process may read.
std::optional<long> FindSocketProcess(unsigned long inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<long> pid;
  while (!pid) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long candidate = std::strtol(entry->d_name, &end, 10);
    if (candidate <= 0 || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // another user's process
    while (dirent* fd = ::readdir(fds)) {
      char link[64];
      const std::string path = fdDir + "/" + fd->d_name;
      const ssize_t n = ::readlink(path.c_str(), link, sizeof(link) - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (target == link) {
        pid = candidate;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return pid;
}

}  // namespace

std::optional<PortHolder> FindPortHolder(std::uint16_t port) {
  std::optional<Listening> listening = FindListening("/proc/net/tcp", port, false);
  if (!listening) listening = FindListening("/proc/net/tcp6", port, true);
  if (!listening) return std::nullopt;
  PortHolder holder;
  holder.uid = static_cast<std::uint32_t>(listening->uid);
  holder.sameUser = listening->uid == ::geteuid();
  passwd entry{};
  passwd* found = nullptr;
  char names[4096];
  if (::getpwuid_r(static_cast<uid_t>(listening->uid), &entry, names, sizeof(names), &found) == 0 &&
      found != nullptr) {
    holder.userName = found->pw_name;
  }
  if (listening->inode != 0) {
    if (std::optional<long> pid = FindSocketProcess(listening->inode)) {
      std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && !name.empty()) {
        holder.program = name;
        holder.pid = *pid;
      }
    }
  }
  return holder;
}

void ForceSockDiagErrorForTesting(int error) { forcedDiagError.store(error); }

bool IsPeerSameUser(SocketHandle socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof(local), remoteLen = sizeof(remote);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) return false;
  auto self = FromSockaddr(local);
  auto peer = FromSockaddr(remote);
  if (!self || !peer) return false;
  Lookup owner = FindPeerOwnerDiag(*self, *peer);
  if (owner.unavailable) owner = FindPeerOwnerProc(*self, *peer);
  return owner.uid && *owner.uid == ::geteuid();
}

}  // namespace cv::platform
