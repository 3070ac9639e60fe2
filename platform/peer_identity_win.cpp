#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_identity.h"
#include "platform/wide_text_win.h"

namespace cv::platform {
namespace {

struct Endpoint4 {
  DWORD addr = 0;  // network order, as the TCP table keeps it
  DWORD port = 0;  // network order in the low 16 bits, as the TCP table keeps it
};

std::optional<Endpoint4> FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET) return std::nullopt;
  const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
  Endpoint4 e;
  e.addr = sin.sin_addr.s_addr;
  e.port = sin.sin_port;
  return e;
}

// The rows of the machine's IPv4 TCP table of the given class; nothing when
// the table cannot be read.
std::optional<std::vector<MIB_TCPROW_OWNER_PID>> TcpRows(TCP_TABLE_CLASS kind) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the size query and the read: ask again.
  for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, kind, 0);
  }
  if (rc != NO_ERROR) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
}

// A peer that has sent its request and half-closed its side at once is no
// longer established by the time it is looked up, yet it is still the
// process that connected: every state in which the connection still carries
// data counts.
bool IsLiveState(DWORD state) {
  return state == MIB_TCP_STATE_ESTAB || state == MIB_TCP_STATE_FIN_WAIT1 ||
         state == MIB_TCP_STATE_FIN_WAIT2 || state == MIB_TCP_STATE_CLOSE_WAIT ||
         state == MIB_TCP_STATE_CLOSING;
}

// The id of the process owning the live IPv4 connection whose own end is
// `local` and whose other end is `remote`; nothing when the table cannot be
// read or holds no such connection.
std::optional<DWORD> OwnerOf(const Endpoint4& local, const Endpoint4& remote) {
  // The whole table (listeners are no live state): Wine's connections-only
  // class holds the established connections alone.
  const auto rows = TcpRows(TCP_TABLE_OWNER_PID_ALL);
  if (!rows) return std::nullopt;
  for (const MIB_TCPROW_OWNER_PID& row : *rows) {
    if (IsLiveState(row.dwState) && row.dwLocalAddr == local.addr &&
        (row.dwLocalPort & 0xffff) == (local.port & 0xffff) && row.dwRemoteAddr == remote.addr &&
        (row.dwRemotePort & 0xffff) == (remote.port & 0xffff)) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of the process's primary token, as bytes.
std::optional<std::vector<unsigned char>> TokenUser_(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(raw, TokenUser, info.data(), size, &size)) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
  PSID sid = user->User.Sid;
  if (sid == nullptr || !::IsValidSid(sid)) return std::nullopt;
  const DWORD length = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

// The process listening on IPv4 TCP `port` (any local address), by id.
std::optional<DWORD> ListenerOf(std::uint16_t port) {
  const auto rows = TcpRows(TCP_TABLE_OWNER_PID_LISTENER);
  if (!rows) return std::nullopt;
  for (const MIB_TCPROW_OWNER_PID& row : *rows) {
    if (ntohs(static_cast<u_short>(row.dwLocalPort & 0xffff)) == port) return row.dwOwningPid;
  }
  return std::nullopt;
}

}  // namespace

// Windows users have SIDs, not numbers: `uid` is the SID's last part (the
// account's relative id). Nothing when the holder's process or its user
// cannot be read.
std::optional<PortHolder> FindPortHolder(std::uint16_t port) {
  const auto pid = ListenerOf(port);
  if (!pid || *pid == 0) return std::nullopt;
  // A holder whose user cannot be read is not reported: the caller would
  // name it as another user's.
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) return std::nullopt;
  const auto theirs = TokenUser_(process.get());
  const auto mine = TokenUser_(::GetCurrentProcess());
  if (!theirs) return std::nullopt;
  PortHolder holder;
  {
    auto* sid = reinterpret_cast<PSID>(const_cast<unsigned char*>(theirs->data()));
    const UCHAR parts = *::GetSidSubAuthorityCount(sid);
    if (parts > 0) holder.uid = *::GetSidSubAuthority(sid, parts - 1);
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
      holder.userName = Utf8FromWide(name);
    }
    holder.sameUser = mine && *mine == *theirs;
  }
  std::wstring image(32768, L'\0');
  DWORD imageSize = static_cast<DWORD>(image.size());
  if (::QueryFullProcessImageNameW(process.get(), 0, image.data(), &imageSize)) {
    image.resize(imageSize);
    const std::size_t slash = image.find_last_of(L"\\/");
    holder.program = Utf8FromWide(slash == std::wstring::npos ? image : image.substr(slash + 1));
    holder.pid = static_cast<long>(*pid);
  }
  return holder;
}

// The Linux look-up's fault injection; Windows asks the TCP table only.
void ForceSockDiagErrorForTesting(int) {}

bool IsPeerSameUser(SocketHandle socket) {
  if (socket == kInvalidSocket) return false;
  const auto s = static_cast<SOCKET>(socket);
  sockaddr_storage mine{};
  sockaddr_storage theirs{};
  int mineLen = sizeof mine;
  int theirsLen = sizeof theirs;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &theirsLen) != 0) {
    return false;
  }
  const auto self = FromSockaddr(mine);
  const auto peer = FromSockaddr(theirs);
  if (!self || !peer) return false;

  // The peer's own row has the two endpoints the other way round.
  const auto owner = OwnerOf(*peer, *self);
  if (!owner || *owner == 0) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *owner));
  if (!process) return false;
  // The id may have passed to another process between the table read and the
  // open; with the handle held it cannot move again, so the connection must
  // still belong to it now.
  const auto confirmed = OwnerOf(*peer, *self);
  if (!confirmed || *confirmed != *owner) return false;

  const auto peerUser = TokenUser_(process.get());
  const auto ownUser = TokenUser_(::GetCurrentProcess());
  if (!peerUser || !ownUser) return false;
  return *peerUser == *ownUser;
}

}  // namespace cv::platform
