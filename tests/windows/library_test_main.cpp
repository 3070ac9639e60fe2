// The main of the library suites on Windows: as the launcher does at start,
// the socket library is made ready before anything connects.
#include <gtest/gtest.h>

#include "platform/socket.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!cv::platform::SocketStartup()) return 2;
  return RUN_ALL_TESTS();
}
