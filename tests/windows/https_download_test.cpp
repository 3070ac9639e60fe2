// Downloads over https on Windows, where libcurl checks certificates through
// Schannel against the trusted authorities the downloader hands it (those of
// the system store). Wine's Schannel, left to the store alone, accepted any
// certificate, so every case here names the trusted authority: the test
// authority is put into the user's root store for the test, and the
// downloader passes that store's set to libcurl explicitly.
//
// Wine 8 goes wrong the other way once the set is explicit: it refuses every
// chain, also that of a server the trusted authority signed
// (CERT_TRUST_IS_PARTIAL_CHAIN), so its refusals would show nothing. The
// refusals are therefore only checked where the accepted case is accepted;
// where it is not, under Wine, the test is skipped and says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "install/downloader.h"
#include "support/peer_process.h"
#include "support/test_util.h"
#include "support/tls_peers.h"

namespace {

namespace fs = std::filesystem;

TEST(WinHttpsDownloadTest, OnlyAServerTheTrustedAuthoritySignedForThisHostIsAccepted) {
  cvtest::TempDir tmp;
  cvtest::TestCertificates trusted;
  cvtest::TestCertificates other;
  std::string error;
  ASSERT_TRUE(cvtest::MakeTestCertificates(tmp.path() / "trusted", &trusted, &error)) << error;
  ASSERT_TRUE(cvtest::MakeTestCertificates(tmp.path() / "other", &other, &error)) << error;
  const fs::path files = tmp.path() / "files";
  fs::create_directories(files);
  ASSERT_TRUE(cvtest::WriteFileText(files / "game.zip", "the game's bytes"));
  cvtest::TrustedAuthorities root(trusted.caPem);
  ASSERT_TRUE(root.ok());

  struct Row {
    const char* what;
    std::string cert;
    std::string key;
    bool ok;
  } rows[] = {
      {"a server the trusted authority signed", trusted.serverPem, trusted.serverKey, true},
      {"a server another authority signed", other.serverPem, other.serverKey, false},
      {"a self-signed server", other.caPem, other.caKey, false},
      {"a server the trusted authority signed for another host", trusted.wrongPem, trusted.wrongKey, false},
  };
  for (const Row& row : rows) {
    const fs::path portFile = tmp.path() / "port";
    fs::remove(portFile);
    const pid_t server = cvtest::SpawnProcess(
        {"python3", std::string(CV_SOURCE_DIR) + "/tests/install/http_test_server.py", "--root",
         files.string(), "--port-file", portFile.string(), "--cert", row.cert, "--key", row.key},
        tmp.path() / "server.out");
    ASSERT_GT(server, 0) << row.what;
    struct Ender {
      pid_t pid;
      ~Ender() { cvtest::KillProcess(pid); }
    } ender{server};
    int port = 0;
    ASSERT_TRUE(cvtest::WaitFor([&] {
      return (port = std::atoi(cvtest::ReadFileText(portFile).c_str())) > 0;
    })) << row.what
        << ": " << cvtest::ReadFileText(tmp.path() / "server.out");
    // By name: libcurl's Schannel form matches the DNS names of a
    // certificate only, never its IP addresses.
    const std::string url = "https://localhost:" + std::to_string(port) + "/game.zip";
    const fs::path dest = tmp.path() / "download.zip";
    const bool ok = cv::DownloadFile(url, dest.string(), nullptr, &error);
    if (row.ok && !ok && cvtest::RunningUnderWine() &&
        error.find("CERT_TRUST_IS_PARTIAL_CHAIN") != std::string::npos) {
      GTEST_SKIP() << "Wine's Schannel refuses even " << row.what
                   << ", so its refusals prove nothing: " << error;
    }
    EXPECT_EQ(ok, row.ok) << row.what << ": " << error;
    EXPECT_EQ(fs::exists(dest), row.ok) << row.what;
    if (row.ok) {
      EXPECT_EQ(cvtest::ReadFileText(dest), "the game's bytes") << row.what;
    } else {
      EXPECT_FALSE(error.empty()) << row.what;
    }
    fs::remove(dest);
  }
}

}  // namespace
