/*
 * Runs cv::DownloadFile against small servers on this machine and checks the file it leaves, the
 * exact wording of its errors, its progress reports and its digest. The fixture writes one
 * patterned body into a temporary folder and serves it over plain HTTP; tests that need TLS start
 * a second server with a certificate made on the spot. A test picks the server's behaviour through
 * the start of the URL path, such as /redirect, /nolength, /stall or /truncate. The temporary
 * folder is shared by the served files, the servers' own state and the downloads. A request leaves
 * the file http.agent there, so tests that count on silence, or wait for a request, remove it
 * first.
 */
#include "install/downloader.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "install/sha256.h"
#include "install/test_http_server.h"
#include "support/socket_probe.h"
#include "support/test_util.h"
#include "support/tls_peers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether this libcurl build speaks `scheme` at all.
bool LibcurlKnows(const std::string& scheme) {
  // libcurl ends this list with a null pointer. Its names are in lower case and the comparison is
  // exact, so callers must pass the scheme in lower case.
  for (const char* const* p = curl_version_info(CURLVERSION_NOW)->protocols; *p != nullptr; ++p) {
    if (scheme == *p) return true;
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so no test sees another's files, server or
// certificates.
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "files");
    // 3145745 bytes: the 17 extra keep the size off any round block size, so the last piece of a
    // transfer is a short one.
    body_.resize(3 * 1024 * 1024 + 17);
    // Byte 1 is 131; byte 128 is 0x80 ^ 1 = 0x81. The product alone would repeat every 256 bytes;
    // the shifted part stretches that to 32768, so pieces that are swapped or written twice show
    // up in the comparison.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 131) ^ (i >> 7));
    ASSERT_TRUE(cvtest::WriteFileText(root_.path() / "files" / "game.zip", body_));
    // The second argument is the folder for the server's own state, which is why tests look for
    // http.agent directly under root_.
    server_ = std::make_unique<cvtest::TestHttpServer>(root_.path() / "files", root_.path());
    ASSERT_TRUE(server_->ready()) << "the HTTP test server did not start";
  }

  // An HTTPS server for the same files, with a certificate from a CA made
  // for this test (not in any system store).
  void StartHttpsServer() {
    std::string error;
    // A failed ASSERT only leaves this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(cvtest::MakeTestCertificates(root_.path() / "certs", &certs_, &error)) << error;
    // A state folder of its own keeps this server's http.agent apart from the plain server's, so a
    // test can tell which of the two was asked.
    fs::create_directories(root_.path() / "https-state");
    https_ = std::make_unique<cvtest::TestHttpServer>(root_.path() / "files", root_.path() / "https-state",
                                                      certs_.serverPem, certs_.serverKey);
    ASSERT_TRUE(https_->ready()) << "the HTTPS test server did not start";
  }

  // Declared first and so destroyed last: both servers are gone before the folder they work in.
  cvtest::TempDir root_;
  std::string body_;
  std::unique_ptr<cvtest::TestHttpServer> server_;
  cvtest::TestCertificates certs_;
  // Null until StartHttpsServer runs; only tests that call it may use it.
  std::unique_ptr<cvtest::TestHttpServer> https_;
};

TEST_F(DownloaderTest, WritesTheBodyAndReportsRisingProgressOnTheCallingThread) {
  std::vector<double> seen;
  bool otherThread = false;
  auto caller = std::this_thread::get_id();
  // DownloadFile takes the callable by pointer, so it has to be a named object that outlives the
  // call.
  std::function<void(double)> progress = [&](double f) {
    seen.push_back(f);
    if (std::this_thread::get_id() != caller) otherThread = true;
  };
  // Starts non-empty so that the check below proves a success clears the text, instead of leaving
  // an old message for the caller.
  std::string error = "stale";
  fs::path dest = root_.path() / "out" / "deeper" / "game.zip";  // folders do not exist yet
  ASSERT_TRUE(cv::DownloadFile(server_->base() + "/game.zip", dest.string(), &progress, &error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(otherThread);
  // Equal neighbours are allowed, a step back is not. Starting at 1 keeps the index i - 1 in
  // range.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_GE(seen.front(), 0.0);
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  EXPECT_EQ(server_->lastUserAgent(), cv::kDownloadUserAgent);
  // rfind with position 0 can only match at the very start, so this is a prefix test that doesn't
  // search the rest of the string.
  EXPECT_EQ(std::string(cv::kDownloadUserAgent).rfind("CorvessaVevururovazLauncher/0.41 (+https://", 0), 0u);
  EXPECT_EQ(std::string(cv::kDownloadUserAgent).back(), ')');
}

TEST_F(DownloaderTest, OverwritesAnExistingFileAndAcceptsNoProgressCallable) {
  fs::path dest = root_.path() / "game.zip";
  // 10 MiB is longer than the 3 MiB body, so a download that failed to cut the old file would
  // leave a tail of x's and the comparison would fail.
  ASSERT_TRUE(cvtest::WriteFileText(dest, std::string(10 * 1024 * 1024, 'x')));
  // A valid pointer to an empty std::function is a different case from a null pointer: calling it
  // would throw std::bad_function_call, so testing the pointer alone isn't enough.
  std::function<void(double)> empty;
  EXPECT_TRUE(cv::DownloadFile(server_->base() + "/game.zip", dest.string(), &empty, nullptr));
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
  EXPECT_TRUE(cv::DownloadFile(server_->base() + "/game.zip", dest.string()));
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
}

TEST_F(DownloaderTest, NotFoundLeavesNoFileAndNamesStatusAndUrl) {
  fs::path dest = root_.path() / "missing.zip";
  // Existing content makes the rule visible: after a failure nothing stays at the destination, not
  // even the older file.
  ASSERT_TRUE(cvtest::WriteFileText(dest, "old content"));
  std::string url = server_->base() + "/missing.zip";
  std::string error;
  EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error));
  EXPECT_FALSE(fs::exists(dest));
  // The status ends the first line and the address has a line of its own, indented by two spaces.
  EXPECT_NE(error.find(" (HTTP 404)\n  url: " + url), std::string::npos) << error;
  EXPECT_EQ(error.substr(error.size() - url.size()), url);
  EXPECT_EQ(error.find("redirected"), std::string::npos) << error;
}

TEST_F(DownloaderTest, RedirectThenFailureNamesTheFinalUrlOnly) {
  fs::path dest = root_.path() / "r.zip";
  std::string url = server_->base() + "/redirect/missing.zip";
  std::string error;
  EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error));
  EXPECT_FALSE(fs::exists(dest));
  std::string tail = " (HTTP 404)\n  redirected to: " + server_->base() + "/missing.zip";
  // Guards the subtraction in the next check, which would wrap around for an error shorter than
  // the tail.
  ASSERT_GE(error.size(), tail.size()) << error;
  EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
  // After a redirect the "redirected to" line takes the place of the "url" line, so the address
  // first asked for isn't shown.
  EXPECT_EQ(error.find("url: "), std::string::npos) << error;
}

TEST_F(DownloaderTest, RedirectThenSuccessWritesTheBody) {
  fs::path dest = root_.path() / "r.zip";
  std::string error;
  EXPECT_TRUE(cv::DownloadFile(server_->base() + "/redirect/game.zip", dest.string(), nullptr, &error))
      << error;
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
}

TEST_F(DownloaderTest, BodyWithoutLengthGivesNoProgressButSucceeds) {
  int calls = 0;
  std::function<void(double)> progress = [&](double) { ++calls; };
  fs::path dest = root_.path() / "n.zip";
  std::string error;
  ASSERT_TRUE(cv::DownloadFile(server_->base() + "/nolength/game.zip", dest.string(), &progress, &error))
      << error;
  // A fraction needs a total. With no length announced there is none, so the callable stays
  // unused, even for a final 1.0.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
}

TEST_F(DownloaderTest, RefusedConnectionHasNoHttpPart) {
  // A port that was free a moment ago and has no listener now.
  const int port = cvtest::FreedLoopbackPort();
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/game.zip";
  fs::path dest = root_.path() / "c.zip";
  std::string error;
  EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error));
  EXPECT_FALSE(fs::exists(dest));
  // No answer came, so there is no status to report; a "(HTTP 0)" would fail here.
  EXPECT_EQ(error.find("(HTTP"), std::string::npos) << error;
  EXPECT_NE(error.find("\n  url: " + url), std::string::npos) << error;
  // Position 0 would mean an empty first line. The check above has already shown that a line break
  // exists.
  EXPECT_GT(error.find('\n'), 0u) << "the first line must carry libcurl's text: " << error;
}

TEST_F(DownloaderTest, DestinationThatCannotBeOpenedFailsBeforeAnyTransfer) {
  struct Row {
    const char* what;
    fs::path dest;
    // Whether the failure lies in creating the parent folder, in which case the error also carries
    // the system's reason in brackets.
    bool folderPart;
  };
  ASSERT_TRUE(cvtest::WriteFileText(root_.path() / "plainfile", "x"));
  fs::create_directories(root_.path() / "adir");
  std::vector<Row> rows = {
      {"parent is a file", root_.path() / "plainfile" / "sub" / "game.zip", true},
      {"destination is a folder", root_.path() / "adir", false},
  };
  // The server must see no request: the agent file is only written by one.
  fs::remove(root_.path() / "http.agent");
  for (const Row& row : rows) {
    std::string error;
    EXPECT_FALSE(cv::DownloadFile(server_->base() + "/game.zip", row.dest.string(), nullptr, &error))
        << row.what;
    std::string head = "could not open " + row.dest.string() + " for writing";
    EXPECT_EQ(error.rfind(head, 0), 0u) << row.what << ": " << error;
    if (row.folderPart)
      EXPECT_EQ(error, head + " (could not create its folder: Not a directory)") << row.what;
    else
      EXPECT_EQ(error, head) << row.what;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "http.agent"));
  // The folder is empty, so a plain remove during clean-up after the failure would succeed in
  // deleting it. This shows that it stays.
  EXPECT_TRUE(fs::is_directory(root_.path() / "adir"));
}

TEST_F(DownloaderTest, OnlyHttpAndHttpsAreSpokenEvenAfterARedirect) {
  cvtest::SilentListener local;  // stands for any local service another scheme could reach
  ASSERT_GT(local.port(), 0);
  const std::string port = std::to_string(local.port());
  // The rest of the path spells out the redirect's target: scheme, port, then path. A file address
  // has no port, so its row puts 0 in that place.
  const std::string away = server_->base() + "/away/";
  const std::string rows[] = {
      "file:///dev/zero",
      "FILE:///dev/zero",
      "dict://127.0.0.1:" + port + "/d:word",
      "gopher://127.0.0.1:" + port + "/",
      "telnet://127.0.0.1:" + port,
      "ftp://127.0.0.1:" + port + "/game.zip",
  };
  // /dev/zero never ends, so a file scheme that was let through would keep the test from
  // finishing. The upper-case row shows that the spelling of the scheme makes no difference.
  for (const std::string& url : rows) {
    fs::path dest = root_.path() / "p.zip";
    std::string error;
    EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error)) << url;
    EXPECT_FALSE(fs::exists(dest)) << url;
    EXPECT_NE(error.find("not supported or disabled"), std::string::npos) << url << ": " << error;
  }
  // A libcurl built for http alone knows no other scheme: it refuses the
  // redirect as a bad address, in words of its own, and the redirect stays
  // the last answer.
  const std::pair<const char*, std::string> redirects[] = {
      {"ftp", away + "ftp/" + port + "/game.zip"},
      {"dict", away + "dict/" + port + "/d:word"},
      {"gopher", away + "gopher/" + port + "/x"},
      {"file", away + "file/0/dev/zero"},
  };
  for (const auto& [scheme, url] : redirects) {
    fs::path dest = root_.path() / "p.zip";
    std::string error;
    EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error)) << url;
    EXPECT_FALSE(fs::exists(dest)) << url;
    // With ftp built into libcurl, the protocol limit refuses the redirect. Without it, the
    // expected error names status 302, the answer that carried the redirect.
    const char* refusal = LibcurlKnows(scheme) ? "not supported or disabled" : " (HTTP 302)\n";
    EXPECT_NE(error.find(refusal), std::string::npos) << url << ": " << error;
  }
  // Checked after both loops, so it covers the direct addresses and the redirected ones together.
  EXPECT_FALSE(local.anyConnection()) << "a refused scheme reached the local service";
}

TEST_F(DownloaderTest, HttpsIsNeverRedirectedToPlainHttp) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  // The test CA must be trusted here. Otherwise the certificate check would fail first and the
  // redirect would never be reached.
  cvtest::ScopedEnv trust("SSL_CERT_FILE", certs_.caPem);
  fs::remove(root_.path() / "http.agent");
  fs::path dest = root_.path() / "d.zip";
  std::string error;
  const std::string down = https_->base() + "/away/http/" + std::to_string(server_->port()) + "/game.zip";
  EXPECT_FALSE(cv::DownloadFile(down, dest.string(), nullptr, &error));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(server_->anyRequest()) << "the plain http server was asked: " << error;
  EXPECT_NE(error.find("not supported or disabled"), std::string::npos) << error;

  // Redirects that stay on https are followed as before.
  const std::string up = https_->base() + "/away/https/" + std::to_string(https_->port()) + "/game.zip";
  // Also the control for the failure above: the same server, CA and kind of redirect work once the
  // target is https, so only the change of scheme was refused.
  ASSERT_TRUE(cv::DownloadFile(up, dest.string(), nullptr, &error)) << error;
  EXPECT_EQ(cvtest::ReadFileText(dest), body_);
}

TEST_F(DownloaderTest, TrustsTheAuthoritiesOfTheAccountConnection) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  cvtest::TestCertificates other;
  std::string error;
  ASSERT_TRUE(cvtest::MakeTestCertificates(root_.path() / "other", &other, &error)) << error;
  const std::string url = https_->base() + "/game.zip";
  const std::string missing = (root_.path() / "no-such-bundle.pem").string();
  struct Row {
    const char* what;
    std::optional<std::string> certFile;  // nothing: unset (the system store)
    bool ok;
  } rows[] = {
      {"the CA named by SSL_CERT_FILE", certs_.caPem, true},
      {"another CA only", other.caPem, false},
      {"the system store, which lacks the test CA", std::nullopt, false},
  };
  for (const Row& row : rows) {
    // Lives for one row: it is destroyed at the end of each pass, before the next row sets its own
    // value. Given only the name, ScopedEnv unsets the variable.
    std::optional<cvtest::ScopedEnv> env;
    if (row.certFile)
      env.emplace("SSL_CERT_FILE", *row.certFile);
    else
      env.emplace("SSL_CERT_FILE");
    fs::path dest = root_.path() / "t.zip";
    EXPECT_EQ(cv::DownloadFile(url, dest.string(), nullptr, &error), row.ok) << row.what << ": " << error;
    // A failed certificate check must leave no file, as with any other failure; the file from the
    // successful first row has to be gone as well.
    EXPECT_EQ(fs::exists(dest), row.ok) << row.what;
    if (row.ok) {
      EXPECT_EQ(cvtest::ReadFileText(dest), body_) << row.what;
    }
  }

  // A trusted set that cannot be read stops https before any traffic, and
  // leaves plain http alone.
  cvtest::ScopedEnv broken("SSL_CERT_FILE", missing);
  // The first row did reach this server, so its trace has to go before the silence check below can
  // mean anything.
  fs::remove(root_.path() / "https-state" / "http.agent");
  fs::path dest = root_.path() / "u.zip";
  EXPECT_FALSE(cv::DownloadFile(url, dest.string(), nullptr, &error));
  EXPECT_EQ(error.rfind("cannot check the server's certificate: ", 0), 0u) << error;
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  // Everything from the first line break on must be the address line, so the reason and the
  // bundle's path fit on one line.
  EXPECT_EQ(error.substr(error.find('\n')), "\n  url: " + url) << error;
  EXPECT_FALSE(https_->anyRequest());
  EXPECT_FALSE(fs::exists(dest));
  // SSL_CERT_FILE still names the missing bundle here, which shows that plain http doesn't depend
  // on it.
  EXPECT_TRUE(cv::DownloadFile(server_->base() + "/game.zip", dest.string(), nullptr, &error)) << error;
}

TEST_F(DownloaderTest, StalledTransferFailsWithAWordedError) {
  // Pins the default here because the rows below use 2 seconds, to keep the test short.
  EXPECT_EQ(cv::kDownloadStallLimit, 60s) << "a transfer may go a minute without a byte";
  cvtest::SilentListener silent;
  const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/game.zip";
  struct Row {
    std::string url;
    // The whole expected text. Only the first row has a status, since only there did the response
    // headers arrive before the silence.
    std::string error;
  } rows[] = {
      // Half of the body, then nothing while the connection stays open.
      {server_->base() + "/stall/game.zip",
       "the download stalled: nothing arrived for 2 seconds (HTTP 200)\n  url: " + server_->base() +
           "/stall/game.zip"},
      // The request is read and never answered.
      {server_->base() + "/silent/game.zip",
       "the download stalled: nothing arrived for 2 seconds\n  url: " + server_->base() + "/silent/game.zip"},
      // The connection is never even accepted.
      {silentUrl, "the download stalled: nothing arrived for 2 seconds\n  url: " + silentUrl},
  };
  cv::DownloadOptions options;
  options.stallLimit = 2s;
  for (const Row& row : rows) {
    fs::path dest = root_.path() / "s.zip";
    std::string error;
    EXPECT_FALSE(cv::DownloadFile(row.url, dest.string(), options, nullptr, &error)) << row.url;
    EXPECT_EQ(error, row.error);
    EXPECT_FALSE(fs::exists(dest)) << row.url;
  }
  // A body that keeps arriving is never cut off, however short the limit.
  options.stallLimit = 1s;
  std::string error;
  fs::path dest = root_.path() / "ok.zip";
  EXPECT_TRUE(cv::DownloadFile(server_->base() + "/game.zip", dest.string(), options, nullptr, &error))
      << error;
}

TEST_F(DownloaderTest, CancelFromAnotherThreadEndsAWaitingTransfer) {
  // Set by one thread while the download reads it on another, hence atomic. DownloadOptions holds
  // only its address, so it must outlive the call.
  std::atomic<bool> cancel{false};
  cv::DownloadOptions options;
  options.cancel = &cancel;
  // Must come before the thread starts: a file left by an earlier request would let the cancel
  // fire before this transfer is waiting.
  fs::remove(root_.path() / "http.agent");
  std::thread canceller([&] {
    // The wait is bounded, and cancel is set even when it runs out, so the download below is ended
    // either way.
    cvtest::WaitFor([&] { return fs::exists(root_.path() / "http.agent"); }, 10s);  // the request has arrived
    cancel = true;
  });
  fs::path dest = root_.path() / "c.zip";
  std::string error;
  const std::string url = server_->base() + "/silent/game.zip";
  EXPECT_FALSE(cv::DownloadFile(url, dest.string(), options, nullptr, &error));
  // The thread refers to locals of this test and must be joined before they go. The check before
  // it is an EXPECT for that reason: an early return with a joinable thread would end the program.
  canceller.join();
  EXPECT_EQ(error, "the download was cancelled\n  url: " + url);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloaderTest, DigestCoversExactlyTheBytesOfTheFile) {
  // Larger than the blocks the digest is handed in times the number that may
  // wait, so that the download also waits for the digest to catch up.
  std::string big(9 * 1024 * 1024 + 5, '\0');
  // Same idea as the fixture's body with a longer repeat: the part shifted by 11 comes round only
  // after 524288 bytes, so blocks digested out of order change the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) ^ (i >> 11));
  ASSERT_TRUE(cvtest::WriteFileText(root_.path() / "files" / "big.zip", big));
  // Taken from the served files on disk, not from a download, so the digest made during the
  // transfer is compared with a separate calculation.
  const std::string expected = cv::Sha256File((root_.path() / "files" / "game.zip").string());
  const std::string expectedBig = cv::Sha256File((root_.path() / "files" / "big.zip").string());
  // 64 hex digits are a full SHA-256. Without this check, an empty result on both sides would
  // compare as equal.
  ASSERT_EQ(expected.size(), 64u);
  ASSERT_EQ(expectedBig.size(), 64u);
  struct Case {
    const char* path;
    // References, to avoid copying bodies of several megabytes; the strings they name must outlive
    // the table.
    const std::string& body;
    const std::string& digest;
  };
  const Case cases[] = {
      {"/game.zip", body_, expected},
      {"/nolength/game.zip", body_, expected},
      {"/redirect/game.zip", body_, expected},
      // The redirect's own body is read and dropped before the file's.
      {"/redirect-body/game.zip", body_, expected},
      // The connection of the redirect dies; the file comes over a new one.
      {"/redirect-drop/game.zip", body_, expected},
      {"/redirect/redirect-body/redirect-drop/game.zip", body_, expected},
      {"/big.zip", big, expectedBig},
      {"/nolength/big.zip", big, expectedBig},
      {"/redirect-body/redirect-drop/big.zip", big, expectedBig},
  };
  for (const Case& c : cases) {
    fs::path dest = root_.path() / "h.zip";
    // Old bytes at the destination must end up neither in the file nor in the digest.
    ASSERT_TRUE(cvtest::WriteFileText(dest, "stale bytes of an earlier attempt"));
    std::string digest = "stale";
    cv::DownloadOptions options;
    options.sha256 = &digest;
    std::string error;
    ASSERT_TRUE(cv::DownloadFile(server_->base() + c.path, dest.string(), options, nullptr, &error))
        << c.path << error;
    EXPECT_EQ(cvtest::ReadFileText(dest), c.body) << c.path;
    EXPECT_EQ(digest, c.digest) << c.path;
  }
  // A transfer that does not finish gives no digest at all.
  for (const char* path : {"/truncate/game.zip", "/truncate/big.zip", "/missing.zip"}) {
    // Starts non-empty, so the check shows that a failure clears the digest. A caller can't then
    // mistake an old value for that of the partial file.
    std::string digest = "stale";
    cv::DownloadOptions options;
    options.sha256 = &digest;
    EXPECT_FALSE(cv::DownloadFile(server_->base() + path, (root_.path() / "f.zip").string(), options));
    EXPECT_EQ(digest, "") << path;
  }
}

TEST_F(DownloaderTest, NeverWritesThroughALinkOrIntoAFileItDidNotCreate) {
  const fs::path victim = root_.path() / "victim.txt";
  const std::string url = server_->base() + "/game.zip";
  struct Row {
    const char* what;
    // Asks for a file that must not exist yet. Without it an ordinary file may be replaced, yet
    // links and pipes are still refused.
    bool createNew;
    std::function<void(const fs::path&)> plant;
  } rows[] = {
      {"link to the user's file", false, [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"link to the user's file, new file asked", true,
       [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"dangling link, new file asked", true,
       [&](const fs::path& at) { fs::create_symlink(root_.path() / "made-through-link", at); }},
      {"another account's file, new file asked", true,
       [&](const fs::path& at) {
         ASSERT_TRUE(cvtest::WriteFileText(at, "theirs"));
         ASSERT_TRUE(cvtest::GiveToAnotherAccount(at));
         // Open to everyone, so the refusal can't come from the permission bits; it has to come
         // from the file already being there.
         fs::permissions(at, fs::perms::all);
       }},
      {"named pipe without a reader", false,
       [&](const fs::path& at) { ASSERT_TRUE(cvtest::MakeOddFile(at, cvtest::OddFile::kFifo)); }},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(cvtest::WriteFileText(victim, "precious"));
    const fs::path dest = root_.path() / "planted" / "game.zip";
    // Removes a planted link itself and not its target, so each row starts with an empty folder.
    fs::remove_all(dest.parent_path());
    fs::create_directories(dest.parent_path());
    row.plant(dest);
    // symlink_status looks at the link and doesn't follow it, so a dangling link still has a type
    // to compare afterwards.
    const auto before = fs::symlink_status(dest).type();
    cv::DownloadOptions options;
    options.createNew = row.createNew;
    std::string error;
    // For the pipe, returning at all is part of the test: an ordinary open for writing waits until
    // a reader appears, and there is none.
    EXPECT_FALSE(cv::DownloadFile(url, dest.string(), options, nullptr, &error)) << row.what;
    EXPECT_EQ(error, "could not open " + dest.string() + " for writing") << row.what;
    EXPECT_EQ(cvtest::ReadFileText(victim), "precious") << row.what;
    // Opening a dangling link with plain creation would make its target, so this file would exist
    // if the link had been followed.
    EXPECT_FALSE(fs::exists(root_.path() / "made-through-link")) << row.what;
    EXPECT_EQ(fs::symlink_status(dest).type(), before) << row.what << ": what was there must stay";
  }

  // Created new: owner-only, whatever the umask.
  const fs::path fresh = root_.path() / "fresh" / "game.zip";
  cv::DownloadOptions options;
  options.createNew = true;
  bool ok = false;
  {
    // The umask belongs to the whole process, so it is changed for this one call only. At 0 it
    // removes no bits, which leaves 0600 to come from the mode the download itself asks for.
    cvtest::ScopedUmask mask(0);
    ok = cv::DownloadFile(url, fresh.string(), options);
  }
  // Checked outside the block, so the old umask is back even if this ends the test.
  ASSERT_TRUE(ok);
  EXPECT_EQ(cvtest::PermissionBits(fresh), 0600u);
  EXPECT_EQ(cvtest::ReadFileText(fresh), body_);
}

}  // namespace
