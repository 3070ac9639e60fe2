/*
 * Polls the listener with a zero time-out, accepting nothing from its queue.
 */
#include <poll.h>

#include "support/socket_probe.h"

namespace cvtest {

bool ConnectionWaiting(cv::platform::SocketHandle listener) {
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

}  // namespace cvtest
