/*
 * Compares the free space the platform reports for a temporary folder with what df prints for it,
 * and checks that a missing folder yields no value.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <string>

#include "support/test_util.h"

namespace {

TEST(AvailableDiskSpaceTest, AgreesWithDfAndFailsForAMissingFolder) {
  cvtest::TempDir tmp;
  auto mine = cv::platform::AvailableDiskSpace(tmp.str());
  ASSERT_TRUE(mine.has_value());
  std::string cmd = "df -B1 --output=avail '" + tmp.str() + "' | tail -1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  double df = std::stod(line);
  // The two readings are taken moments apart, so 5% plus 64 MiB of drift is tolerated.
  EXPECT_LT(std::fabs(static_cast<double>(*mine) - df), df * 0.05 + 64.0 * 1024 * 1024);
  EXPECT_FALSE(cv::platform::AvailableDiskSpace((tmp.path() / "missing").string()).has_value());
}

}  // namespace
