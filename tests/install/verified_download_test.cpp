// The one download-then-digest step of both flows, against the HTTP test
// server.

#include "install/verified_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include "install/sha256.h"
#include "install/test_http_server.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Every row downloads to the same path through one server and checks three things together: the
// result, whether the verifying callable ran, and whether the file is still there. With no
// checksum the file is kept unverified. A digest in upper case is refused although it spells the
// same bytes, so the comparison depends on letter case.
TEST(DownloadVerified, KeepsOnlyAFileWhoseBytesMatchTheChecksum) {
  cvtest::TempDir tmp;
  fs::create_directories(tmp.path() / "files");
  // 307205 bytes, so the body does not end on a whole KiB.
  const std::string body(300 * 1024 + 5, 'x');
  ASSERT_TRUE(cvtest::WriteFileText(tmp.path() / "files" / "a.bin", body));
  const std::string sum = cv::Sha256File((tmp.path() / "files" / "a.bin").string());
  std::string upper = sum;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  cvtest::TestHttpServer server(tmp.path() / "files", tmp.path());
  ASSERT_TRUE(server.ready());

  struct Row {
    const char* what;
    const char* file;
    std::string checksum;
    cv::VerifiedDownloadResult result;
    bool verified;  // the verifying callable ran
    bool kept;
  } rows[] = {
      {"matching", "a.bin", sum, cv::VerifiedDownloadResult::Ok, true, true},
      {"no checksum", "a.bin", "", cv::VerifiedDownloadResult::Ok, false, true},
      {"another file's", "a.bin", std::string(64, '0'), cv::VerifiedDownloadResult::Checksum, true, false},
      {"upper case", "a.bin", upper, cv::VerifiedDownloadResult::Checksum, true, false},
      {"HTTP 404", "missing.bin", sum, cv::VerifiedDownloadResult::Download, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path dest = tmp.path() / "out" / "a.bin";
    // Clears what the last row left, so that a kept file can only come from this row. The first
    // row finds nothing to remove, which is no error; the test never makes the folder "out"
    // itself.
    fs::remove(dest);
    bool verified = false;
    bool progressed = false;
    const std::function<void(double)> progress = [&](double) { progressed = true; };
    const cv::VerifiedDownload download =
        cv::DownloadVerified(server.base() + "/" + row.file, dest.string(), cv::DownloadOptions{},
                             row.checksum, &progress, [&] { verified = true; });
    EXPECT_EQ(static_cast<int>(download.result), static_cast<int>(row.result));
    EXPECT_EQ(verified, row.verified);
    EXPECT_EQ(fs::exists(dest), row.kept);
    if (row.kept) {
      EXPECT_EQ(cvtest::ReadFileText(dest), body);
    }
    if (row.result == cv::VerifiedDownloadResult::Download) {
      EXPECT_NE(download.error.find("(HTTP 404)"), std::string::npos) << download.error;
    } else {
      // A checksum mismatch also leaves the error text empty, so a caller has to tell it from
      // success by the result alone.
      EXPECT_EQ(download.error, "");
      EXPECT_TRUE(progressed);
    }
  }
}

}  // namespace
