#include <winsock2.h>

#include "support/socket_probe.h"

namespace cvtest {

// A listening socket reads as readable once a connection waits to be
// accepted.
bool ConnectionWaiting(cv::platform::SocketHandle listener) {
  WSAPOLLFD p{static_cast<SOCKET>(listener), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) == 1;
}

}  // namespace cvtest
