// The system's trusted authorities as the TLS client reads them.
#include "platform/ca_store.h"

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "support/tls_peers.h"

namespace {

// Gives the expected bytes by way of the openssl program, so the loader is compared with an
// independent reading of the same PEM file. A failed run returns an empty text, which then shows
// up as a mismatch.
std::string DerOf(const std::string& pemFile, const cvtest::TempDir& dir) {
  // The same two files are used by each call, so the result is read back before the next call
  // overwrites it.
  const auto der = dir.path() / "out.der";
  const auto log = dir.path() / "der.log";
  if (cvtest::RunProgram({"openssl", "x509", "-in", pemFile, "-outform", "DER", "-out", der.string()}, log) !=
      0)
    return "";
  return cvtest::ReadFileText(der);
}

TEST(CaStore, BundleNamedBySslCertFileGivesEachCertificateInOrder) {
  cvtest::TempDir dir;
  cvtest::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(cvtest::MakeTestCertificates(dir.path() / "certs", &certs, &error)) << error;
  const auto bundle = dir.path() / "bundle.pem";
  // CRLF line ends and text between blocks, as real bundles have.
  std::string text = "# comment line\n" + cvtest::ReadFileText(certs.caPem) + "\nnoise\n" +
                     "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n" +
                     cvtest::ReadFileText(certs.serverPem);
  // Puts a carriage return before each line feed, so the markers and the base64 lines inside the
  // blocks get CRLF ends too, not just the text around them.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  ASSERT_TRUE(cvtest::WriteFileText(bundle, crlf));
  cvtest::ScopedEnv env("SSL_CERT_FILE", bundle.string());
  std::vector<std::string> ders;
  ASSERT_TRUE(cv::platform::LoadSystemCaCertificates(&ders, &error)) << error;
  // Three blocks went in and two come out: the one that is not base64 is skipped and does not fail
  // the load or stop the certificate after it from being read.
  ASSERT_EQ(ders.size(), 2u);
  EXPECT_EQ(ders[0], DerOf(certs.caPem, dir));
  EXPECT_EQ(ders[1], DerOf(certs.serverPem, dir));
}

TEST(CaStore, MissingNamedBundleFailsWithoutFallingBack) {
  cvtest::TempDir dir;
  cvtest::ScopedEnv env("SSL_CERT_FILE", (dir.path() / "absent.pem").string());
  // Starts with an entry so that the check below proves a failed load empties the list instead of
  // leaving old certificates in it.
  std::vector<std::string> ders{"stale"};
  std::string error;
  EXPECT_FALSE(cv::platform::LoadSystemCaCertificates(&ders, &error));
  EXPECT_TRUE(ders.empty());
  EXPECT_EQ(error, "The SSL_CERT_FILE environment variable names " + (dir.path() / "absent.pem").string() +
                       ", which does not exist; it must name a file of certificates.");
}

TEST(CaStore, SslCertFileNamingSomethingElseFailsWithASentence) {
  cvtest::TempDir dir;
  struct Row {
    cvtest::OddFile kind;
    const char* why;
  };
  const Row rows[] = {
      {cvtest::OddFile::kFolder, "is a folder"},
      {cvtest::OddFile::kFifo, "is not a regular file"},
      {cvtest::OddFile::kLinkToDevZero, "is not a regular file"},
      {cvtest::OddFile::kHugeFile, "is larger than 16777216 bytes"},
  };
  int n = 0;
  for (const Row& row : rows) {
    // A new path for each row, certs0 to certs3, since a folder, a FIFO, a link and a file cannot
    // take the same name in turn.
    const std::string path = (dir.path() / ("certs" + std::to_string(n++))).string();
    ASSERT_TRUE(cvtest::MakeOddFile(path, row.kind)) << cvtest::OddFileName(row.kind);
    cvtest::ScopedEnv env("SSL_CERT_FILE", path);
    std::vector<std::string> ders{"stale"};
    std::string error;
    // The kind has to be checked before reading: a FIFO without a writer would block and /dev/zero
    // never ends, so either would hang the test. The size limit in the last row is 16 * 1024 *
    // 1024 = 16777216 bytes.
    EXPECT_FALSE(cv::platform::LoadSystemCaCertificates(&ders, &error)) << cvtest::OddFileName(row.kind);
    EXPECT_TRUE(ders.empty()) << cvtest::OddFileName(row.kind);
    EXPECT_EQ(error, "The SSL_CERT_FILE environment variable names " + path + ", which " + row.why +
                         "; it must name a file of certificates.")
        << cvtest::OddFileName(row.kind);
  }
}

TEST(CaStore, SslCertFileMayBeALinkToABundle) {
  cvtest::TempDir dir;
  cvtest::TestCertificates certs;
  std::string error;
  ASSERT_TRUE(cvtest::MakeTestCertificates(dir.path() / "certs", &certs, &error)) << error;
  const auto link = dir.path() / "bundle.pem";
  // Together with the refused link to /dev/zero, this shows that what the link leads to decides,
  // not the link itself.
  std::filesystem::create_symlink(certs.caPem, link);
  cvtest::ScopedEnv env("SSL_CERT_FILE", link.string());
  std::vector<std::string> ders;
  ASSERT_TRUE(cv::platform::LoadSystemCaCertificates(&ders, &error)) << error;
  ASSERT_EQ(ders.size(), 1u);
  EXPECT_EQ(ders[0], DerOf(certs.caPem, dir));
}

TEST(CaStore, DistributionBundleIsUsedWhenNothingIsNamed) {
  cvtest::ScopedEnv env("SSL_CERT_FILE", "");
  std::vector<std::string> ders;
  // Called without an error pointer, which the loader accepts as optional. The test needs a
  // machine with a certificate bundle installed.
  ASSERT_TRUE(cv::platform::LoadSystemCaCertificates(&ders));
  // Only a lower bound, because the number of authorities differs between systems and changes with
  // updates.
  EXPECT_GT(ders.size(), 10u);
}

}  // namespace
