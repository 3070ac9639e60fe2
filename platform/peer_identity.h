#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace cv::platform {

// Whether the process at the other end of the connected TCP socket `socket`
// runs as the same operating-system user as this process. `socket` must be a
// loopback connection accepted by this process: the peer's own socket is
// looked up in the machine's TCP table by the connection's two endpoints.
// The peer counts while its socket still carries the connection: established,
// or closing (a game may half-close right after sending its request), but not
// once the peer's process has closed the socket itself. Any
// doubt (the table cannot be read, the peer's socket is gone, the endpoints
// cannot be read) gives false, so a caller that admits only its own user
// refuses.
//
// Linux: the owner uid of the peer socket, compared with the effective uid.
// Windows: the user of the process owning the peer socket, compared with the
// user of this process's token.
bool IsPeerSameUser(SocketHandle socket);

// Who holds a listening TCP socket that keeps this process from listening on
// 127.0.0.1:`port` (one on that address, or on every address), as far as the
// system tells: the owner's user always, the program only when this process
// may look into it (its own user's processes; any process for root).
struct PortHolder {
  std::uint32_t uid = 0;
  std::string userName;   // "" when the user has no name
  bool sameUser = false;  // the owner is this process's own user
  std::string program;    // the program's name, "" when not known
  long pid = 0;           // with `program`
};
std::optional<PortHolder> FindPortHolder(std::uint16_t port);

// For tests, Linux: every later socket-diagnostics look-up gets the error
// answer `error` (an errno value, as a kernel without the TCP diagnostics
// handler answers ENOENT) instead of asking the kernel; 0 asks it again.
void ForceSockDiagErrorForTesting(int error);

}  // namespace cv::platform
