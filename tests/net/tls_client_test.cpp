// The TLS client against real servers: `openssl s_server` with certificates
// made for the run, and the development account server.
#include "net/tls_client.h"

#include <gtest/gtest.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

#include <memory>
#include <optional>
#include <thread>

#include "net/framed_connection.h"
#include "net/operations.h"
#include "support/dev_server.h"
#include "support/test_util.h"
#include "support/tls_peers.h"

namespace {

using cvtest::OpensslServer;
using cvtest::TempDir;

// Runs cv::CreateTlsClientContext and FramedConnection::StartTls against live peers and checks the
// result, the error text and the state of the connection. Tests on the TlsClient fixture share
// certificates made once for the suite; they usually start a server, build a context from a bundle
// and go through Handshake, which connects first and then starts TLS. Parameterised fixtures add
// tables of protocol versions, peers that end early and certificate stores. TlsDevServer repeats
// the main cases against the development server, and the error text table needs no peer.
const char kNoAuthorities[] =
    "no trusted certificate authorities could be found on this system; pass a CA bundle explicitly";

// The certificates live in static members, filled once per suite, while work_ belongs to a single
// test. The derived fixtures inherit SetUpTestSuite and TearDownTestSuite, so GoogleTest runs the
// pair again for each of their suites and the statics are refilled each time.
class TlsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string error;
    // The outcome is only stored here. SetUp asserts it before each test, and a fatal failure
    // there makes GoogleTest skip the test body, so the tests can use the paths in certs_ without
    // checking them.
    certsMade_ = cvtest::MakeTestCertificates(dir_->path() / "certs", &certs_, &error);
    if (!certsMade_) certsError_ = error;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certsMade_) << certsError_; }

  std::string Path(const std::string& name) { return (work_.path() / name).string(); }

  // A context trusting `bundle`, which must build.
  std::unique_ptr<cv::TlsClientContext> Context(const std::string& bundle) {
    std::unique_ptr<cv::TlsClientContext> slot;
    std::string error;
    // ASSERT macros need a function that returns void, so a failed build is recorded and the slot
    // is returned as it is. A caller that cannot go on without a context has to assert the pointer
    // itself.
    EXPECT_TRUE(cv::CreateTlsClientContext(slot, bundle, &error)) << error;
    return slot;
  }

  // Connects to 127.0.0.1:port and runs the handshake expecting `host`.
  bool Handshake(const cv::TlsClientContext* ctx, uint16_t port, const std::string& host, std::string* error,
                 cv::FramedConnection* out = nullptr) {
    cv::FramedConnection local;
    // Without `out` the connection lasts only for this call. A test that goes on to exchange data
    // passes its own object and keeps the session.
    cv::FramedConnection& c = out ? *out : local;
    if (!c.Connect("127.0.0.1", port)) {
      *error = "tcp connect failed";
      return false;
    }
    // The checks that follow run for failed handshakes too, so each test that gets this far also
    // verifies that StartTls leaves the socket open and that TLS is attached only on success.
    bool ok = c.StartTls(ctx, host, error);
    EXPECT_TRUE(c.IsOpen()) << "the plain socket stays with the connection";
    EXPECT_EQ(c.HasTls(), ok);
    return ok;
  }

  static TempDir* dir_;
  static cvtest::TestCertificates certs_;
  static bool certsMade_;
  static std::string certsError_;
  // Server objects are locals of the test bodies, so they are destroyed before this directory, in
  // which they were started.
  TempDir work_;
};

TempDir* TlsClient::dir_ = nullptr;
cvtest::TestCertificates TlsClient::certs_;
bool TlsClient::certsMade_ = false;
std::string TlsClient::certsError_;

// The handshake error's second part: "\n  " then the verification lines,
// each with the prefix "  ".
void ExpectVerificationLines(const std::string& error, const std::string& mustMention) {
  const std::string prefix = "TLS handshake failed: ";
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  // The first newline followed by two spaces separates the library's description from the
  // verification lines. The text between the prefix and this point must be exactly the description
  // of the verification failure code.
  size_t at = error.find("\n  ");
  ASSERT_NE(at, std::string::npos) << error;
  EXPECT_EQ(error.substr(prefix.size(), at - prefix.size()),
            cv::TlsErrorText(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED));
  // Skips the newline and the two separating spaces, leaving the lines with their own prefix: "\n
  // A\n  B\n" becomes "  A\n  B\n".
  std::string lines = error.substr(at + 3);
  ASSERT_FALSE(lines.empty());
  // The loop relies on this final newline: each find then succeeds, `end` is never npos, and
  // `start` finishes exactly at lines.size().
  ASSERT_EQ(lines.back(), '\n') << error;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    EXPECT_EQ(lines.compare(start, 2, "  "), 0) << "line without the two-space prefix in: " << error;
    start = end + 1;
  }
  EXPECT_NE(error.find(mustMention), std::string::npos) << error;
}

TEST_F(TlsClient, VerifiedHandshakeCarriesData) {
  OpensslServer server;
  std::string error;
  ASSERT_TRUE(server.Start(work_.path(), certs_.serverPem, certs_.serverKey, {}, &error)) << error;
  auto ctx = Context(certs_.caPem);
  ASSERT_TRUE(ctx);
  cv::FramedConnection c;
  ASSERT_TRUE(Handshake(ctx.get(), server.port(), "localhost", &error, &c)) << error;
  const std::string line = "frame over tls\n";
  ASSERT_TRUE(c.WriteExact(line.data(), line.size()));
  // The server answers with the characters of the line reversed and the newline still last. The
  // reply is therefore as long as the request, 15 bytes here, and a plain echo would not pass.
  std::string back(line.size(), '\0');
  ASSERT_TRUE(c.ReadExact(back.data(), back.size()));
  EXPECT_EQ(back, "slt revo emarf\n");
  c.Close();
  EXPECT_FALSE(c.IsOpen());
  EXPECT_FALSE(c.HasTls());
}

TEST_F(TlsClient, AddressNamedInTheCertificateVerifies) {
  OpensslServer server;
  std::string error;
  ASSERT_TRUE(server.Start(work_.path(), certs_.serverPem, certs_.serverKey, {}, &error)) << error;
  auto ctx = Context(certs_.caPem);
  EXPECT_TRUE(Handshake(ctx.get(), server.port(), "127.0.0.1", &error)) << error;
}

TEST_F(TlsClient, CertificateForAnotherNameFailsWithVerificationLines) {
  OpensslServer server;
  std::string error;
  ASSERT_TRUE(server.Start(work_.path(), certs_.wrongPem, certs_.wrongKey, {}, &error)) << error;
  auto ctx = Context(certs_.caPem);
  // The name checked is the one handed to StartTls, not the address the socket connected to.
  EXPECT_FALSE(Handshake(ctx.get(), server.port(), "localhost", &error));
  ExpectVerificationLines(error, "Common Name (CN) does not match");
}

TEST_F(TlsClient, CertificateFromAnUntrustedAuthorityFails) {
  OpensslServer server;
  std::string error;
  ASSERT_TRUE(server.Start(work_.path(), certs_.serverPem, certs_.serverKey, {}, &error)) << error;
  // Trust only an unrelated self-signed certificate.
  TempDir other;
  cvtest::TestCertificates otherCerts;
  ASSERT_TRUE(cvtest::MakeTestCertificates(other.path(), &otherCerts, &error)) << error;
  // The server presents the same certificate that verifies under certs_.caPem, and the name
  // matches as well, so trust is the one thing that can fail here.
  auto ctx = Context(otherCerts.caPem);
  EXPECT_FALSE(Handshake(ctx.get(), server.port(), "localhost", &error));
  ExpectVerificationLines(error, "not correctly signed by the trusted CA");
}

TEST_F(TlsClient, ServerLimitedToTls11Fails) {
  OpensslServer server;
  std::string error;
  // OpenSSL refuses TLS 1.1 at its usual security levels, so the server, and the probing client
  // below, lower the level to 0.
  ASSERT_TRUE(server.Start(work_.path(), certs_.serverPem, certs_.serverKey,
                           {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, &error))
      << error;
  // The server really speaks TLS 1.1 to a client that offers it.
  const std::string probeOut = Path("s_client.out");
  ASSERT_EQ(
      cvtest::RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                          "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", certs_.caPem},
                         probeOut),
      0)
      << cvtest::ReadFileText(probeOut);
  // A zero exit status does not tell which version was agreed, so the client's output is searched
  // for it. Without this proof, a server that could not complete any handshake would also make the
  // test pass.
  ASSERT_NE(cvtest::ReadFileText(probeOut).find("TLSv1.1"), std::string::npos);

  auto ctx = Context(certs_.caPem);
  EXPECT_FALSE(Handshake(ctx.get(), server.port(), "localhost", &error));
  EXPECT_EQ(error.rfind("TLS handshake failed: ", 0), 0u) << error;
}

struct ProtocolCase {
  const char* name;
  bool rsa;                             // RSA server key (otherwise EC P-256)
  std::vector<std::string> serverArgs;  // the only version the server speaks
};

// Names the row in test listings.
void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface is used because TestWithParam derives from ::testing::Test itself, and
// together with TlsClient that would give two Test bases.
class TlsProtocolVersions : public TlsClient, public ::testing::WithParamInterface<ProtocolCase> {};

// Both protocol versions with both key types: TLS 1.2 signs its key exchange
// with the certificate's key, TLS 1.3 its CertificateVerify, and the two
// versions allow different signature schemes for RSA.
TEST_P(TlsProtocolVersions, HandshakeCarriesData) {
  // Starts with the suite's EC pair; for the RSA rows both paths are overwritten. The RSA
  // certificate is made from certs_ because the client trusts only certs_.caPem in every row.
  std::string cert = certs_.serverPem;
  std::string key = certs_.serverKey;
  std::string error;
  if (GetParam().rsa) {
    ASSERT_TRUE(cvtest::MakeRsaServerCertificate(work_.path() / "rsa", certs_, &cert, &key, &error)) << error;
  }
  OpensslServer server;
  ASSERT_TRUE(server.Start(work_.path(), cert, key, GetParam().serverArgs, &error)) << error;
  auto ctx = Context(certs_.caPem);
  ASSERT_TRUE(ctx);
  cv::FramedConnection c;
  ASSERT_TRUE(Handshake(ctx.get(), server.port(), "localhost", &error, &c))
      << GetParam().name << ": " << error;
  const std::string line = "versions\n";
  ASSERT_TRUE(c.WriteExact(line.data(), line.size()));
  std::string back(line.size(), '\0');
  ASSERT_TRUE(c.ReadExact(back.data(), back.size())) << GetParam().name;
  EXPECT_EQ(back, "snoisrev\n") << GetParam().name;
  c.Close();
}

// The last row adds -serverpref, which makes s_server follow its own order of preference instead
// of the client's. The names become test name suffixes, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, TlsProtocolVersions,
                         ::testing::Values(ProtocolCase{"tls12_rsa", true, {"-tls1_2"}},
                                           ProtocolCase{"tls12_ec", false, {"-tls1_2"}},
                                           ProtocolCase{"tls13_rsa", true, {"-tls1_3"}},
                                           ProtocolCase{"tls13_ec", false, {"-tls1_3"}},
                                           ProtocolCase{
                                               "tls13_rsa_server_order", true, {"-tls1_3", "-serverpref"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ways a peer can end the handshake before sending a certificate: it shares no protocol
// version, it closes right after accepting, or it talks another protocol and stays connected.
enum class EarlyEnd { kTls11Server, kPeerCloses, kNotTls };

struct EarlyEndCase {
  const char* name;
  EarlyEnd how;
};

// Names the row in test listings.
void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }

class TlsHandshakeEndsEarly : public TlsClient, public ::testing::WithParamInterface<EarlyEndCase> {};

// No certificate arrives, so none was verified: the error is the handshake's
// own description, without a list of verification problems.
TEST_P(TlsHandshakeEndsEarly, ErrorNamesNoVerificationProblems) {
  std::string error;
  OpensslServer tls11;
  // Declared outside the branch because the clean-up at the end runs for every row. In the TLS 1.1
  // row the listener is never opened and the thread is never started. The thread holds the
  // listener by reference, so it has to be joined before the listener goes out of scope.
  cv::Listener listener;
  std::thread peer;
  uint16_t port = 0;
  if (GetParam().how == EarlyEnd::kTls11Server) {
    ASSERT_TRUE(tls11.Start(work_.path(), certs_.serverPem, certs_.serverKey,
                            {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, &error))
        << error;
    port = tls11.port();
  } else {
    ASSERT_TRUE(cv::Listen(listener, "127.0.0.1", 0, 4));
    port = listener.LocalPort();
    const bool speaks = GetParam().how == EarlyEnd::kNotTls;
    peer = std::thread([&listener, speaks] {
      std::optional<cv::FramedConnection> c = cv::Accept(listener);
      if (!c) return;
      if (speaks) {
        // Another protocol's greeting, then that service waits for a line.
        const std::string greeting = "SSH-2.0-Service_1.0\r\n";
        // The first byte is 'S', 0x53, while a TLS handshake record begins with 0x16, so the
        // client cannot take the greeting for a server's answer.
        c->WriteExact(greeting.data(), greeting.size());
        char byte;
        // Keeps the socket open until the client's end goes away. ReadExact then fails, which ends
        // the loop and the thread. Closing earlier would turn this row into the one where the peer
        // closes.
        while (c->ReadExact(&byte, 1)) {
        }
      }
      c->Close();
    });
  }
  auto ctx = Context(certs_.caPem);
  // Handshake also expects IsOpen to hold afterwards, even in the row where the peer has closed:
  // it reports this side's socket, not the peer's.
  EXPECT_FALSE(Handshake(ctx.get(), port, "localhost", &error)) << GetParam().name;
  EXPECT_EQ(error.rfind("TLS handshake failed: ", 0), 0u) << GetParam().name << ": " << error;
  EXPECT_GT(error.size(), std::string("TLS handshake failed: ").size()) << GetParam().name;
  // Verification lines always follow a newline, as ExpectVerificationLines requires, so an error
  // on a single line has none.
  EXPECT_EQ(error.find('\n'), std::string::npos) << GetParam().name << ": " << error;
  // The order matters: closing the listener releases a thread still waiting in Accept. Joining
  // first could hang if the client had never connected.
  listener.Close();
  if (peer.joinable()) peer.join();
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsHandshakeEndsEarly,
                         ::testing::Values(EarlyEndCase{"tls11_only_server", EarlyEnd::kTls11Server},
                                           EarlyEndCase{"peer_closes", EarlyEnd::kPeerCloses},
                                           EarlyEndCase{"not_tls", EarlyEnd::kNotTls}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsClient, BundleWithOneDamagedCertificateIsRefusedWhole) {
  const std::string bundle = Path("bundle.pem");
  // The damaged certificate sits between two good ones, so neither the usable authority before it
  // nor the certificate after it may rescue the bundle. A bundle named by the caller is all or
  // nothing, unlike the system store, where bad entries are passed over.
  ASSERT_TRUE(cvtest::WriteFileText(bundle, cvtest::ReadFileText(certs_.caPem) +
                                                cvtest::DamagedPem(certs_.wrongPem) +
                                                cvtest::ReadFileText(certs_.serverPem)));
  std::unique_ptr<cv::TlsClientContext> slot;
  std::string error;
  EXPECT_FALSE(cv::CreateTlsClientContext(slot, bundle, &error));
  EXPECT_FALSE(slot);
  // Only the text up to the last colon and space is fixed here; the reason that follows is left
  // open.
  EXPECT_EQ(error.rfind("could not read the CA bundle at " + bundle + ": ", 0), 0u) << error;
}

TEST_F(TlsClient, MissingBundleIsRefused) {
  const std::string bundle = Path("absent.pem");
  std::unique_ptr<cv::TlsClientContext> slot;
  std::string error;
  EXPECT_FALSE(cv::CreateTlsClientContext(slot, bundle, &error));
  EXPECT_FALSE(slot);
  EXPECT_EQ(error.rfind("could not read the CA bundle at " + bundle + ": ", 0), 0u) << error;
}

TEST_F(TlsClient, SystemStoreWithSomeUnparsableCertificatesStillWorks) {
  const std::string store = Path("store.pem");
  // The one usable authority has bad entries on both sides, so loading must go on past a failure
  // and must not drop what it has already read when a later entry fails.
  ASSERT_TRUE(cvtest::WriteFileText(
      store, cvtest::DamagedPem(certs_.serverPem) +
                 "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n" +
                 cvtest::ReadFileText(certs_.caPem) + cvtest::DamagedPem(certs_.wrongPem)));
  // Set before the context is built, because that is when the store is read.
  cvtest::ScopedEnv env("SSL_CERT_FILE", store);
  OpensslServer server;
  std::string error;
  ASSERT_TRUE(server.Start(work_.path(), certs_.serverPem, certs_.serverKey, {}, &error)) << error;
  auto ctx = Context("");
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(Handshake(ctx.get(), server.port(), "localhost", &error)) << error;
}

struct StoreCase {
  const char* name;
  // When false, no file is written and `content` is ignored; SSL_CERT_FILE then names a path that
  // does not exist.
  bool create;
  std::string content;  // "DAMAGED" stands for one damaged certificate
};

// Names the row in test listings.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class TlsSystemStoreEmpty : public TlsClient, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(TlsSystemStoreEmpty, NoUsableAuthorityGivesTheNoAuthoritiesText) {
  const std::string store = Path("store.pem");
  if (GetParam().create) {
    // The parameter table is built before any certificate exists, so a damaged one cannot be
    // stored in it. The marker is replaced here, using the suite's own authority.
    std::string content =
        GetParam().content == "DAMAGED" ? cvtest::DamagedPem(certs_.caPem) : GetParam().content;
    ASSERT_TRUE(cvtest::WriteFileText(store, content));
  }
  cvtest::ScopedEnv env("SSL_CERT_FILE", store);
  std::unique_ptr<cv::TlsClientContext> slot;
  std::string error;
  EXPECT_FALSE(cv::CreateTlsClientContext(slot, "", &error)) << GetParam().name;
  EXPECT_FALSE(slot) << GetParam().name;
  // A named bundle that is not there says so; one that opens but gives no
  // authority gets the general text.
  const std::string expected = GetParam().create
                                   ? std::string(kNoAuthorities)
                                   : "The SSL_CERT_FILE environment variable names " + store +
                                         ", which does not exist; it must name a file of certificates.";
  EXPECT_EQ(error, expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Stores, TlsSystemStoreEmpty,
                         ::testing::Values(StoreCase{"missing_file", false, ""},
                                           StoreCase{"empty_file", true, ""},
                                           StoreCase{"only_damaged", true, "DAMAGED"},
                                           StoreCase{"no_pem_block", true, "just some text\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsClient, DefaultSystemBundleLoads) {
  // With SSL_CERT_FILE unset the distribution's bundle is used; the test
  // machine has one (ca-certificates is part of the bootstrap).
  cvtest::ScopedEnv env("SSL_CERT_FILE", "");
  auto ctx = Context("");
  EXPECT_TRUE(ctx);
}

TEST_F(TlsClient, BuildingTwiceReplacesTheFirstContext) {
  std::unique_ptr<cv::TlsClientContext> slot;
  std::string error;
  ASSERT_TRUE(cv::CreateTlsClientContext(slot, certs_.caPem, &error)) << error;
  ASSERT_TRUE(cv::CreateTlsClientContext(slot, certs_.caPem, &error))
      << error;  // frees the first (leak-checked)
  ASSERT_TRUE(slot);
  OpensslServer server;
  ASSERT_TRUE(server.Start(work_.path(), certs_.serverPem, certs_.serverKey, {}, &error)) << error;
  // Shows that the context built over an earlier one works on its own. The pointer is taken after
  // the second build, since one taken before it would refer to the freed context.
  EXPECT_TRUE(Handshake(slot.get(), server.port(), "localhost", &error)) << error;
  // A failed build empties the slot: the previous context is gone either way.
  EXPECT_FALSE(cv::CreateTlsClientContext(slot, Path("absent.pem"), &error));
  EXPECT_FALSE(slot);
}

TEST_F(TlsClient, StartTlsNeedsAnOpenSocketAndAContext) {
  auto ctx = Context(certs_.caPem);
  // Never connected, so the context is valid and only the socket is lacking. The second half of
  // the test turns this round; both cases give the same text.
  cv::FramedConnection closed;
  std::string error;
  EXPECT_FALSE(closed.StartTls(ctx.get(), "localhost", &error));
  EXPECT_EQ(error, "no socket or no TLS context");

  OpensslServer server;
  ASSERT_TRUE(server.Start(work_.path(), certs_.serverPem, certs_.serverKey, {}, &error)) << error;
  cv::FramedConnection open;
  ASSERT_TRUE(open.Connect("127.0.0.1", server.port()));
  // Cleared so that the text left by the first case cannot satisfy the next comparison.
  error.clear();
  EXPECT_FALSE(open.StartTls(nullptr, "localhost", &error));
  EXPECT_EQ(error, "no socket or no TLS context");
  EXPECT_TRUE(open.IsOpen());
  EXPECT_FALSE(open.HasTls());
  // Leaving out the error pointer must work on the failing path too, where there is a text to
  // report.
  EXPECT_FALSE(open.StartTls(nullptr, "localhost"));  // no error text asked for
}

TEST_F(TlsClient, PeerGoneMidSessionFailsReadsAndWrites) {
  OpensslServer server;
  std::string error;
  ASSERT_TRUE(server.Start(work_.path(), certs_.serverPem, certs_.serverKey, {}, &error)) << error;
  auto ctx = Context(certs_.caPem);
  cv::FramedConnection c;
  ASSERT_TRUE(Handshake(ctx.get(), server.port(), "localhost", &error, &c)) << error;
  // The session is fully set up before the server stops, so the failed read comes from losing the
  // peer. ReadFrame must return an empty optional rather than wait for a frame.
  server.Stop();
  EXPECT_FALSE(c.ReadFrame().has_value());
  c.Close();
}

struct ErrorTextCase {
  const char* name;
  int code;
  std::string expected;
};

// Names the row in test listings.
void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.name; }

// Translating a code needs neither certificates nor a server, so this fixture does not derive from
// TlsClient.
class TlsErrorTextTable : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(TlsErrorTextTable, LibraryDescription) {
  EXPECT_EQ(cv::TlsErrorText(GetParam().code), GetParam().expected) << GetParam().name;
}

// mbedTLS can add a low-level code to a high-level one, and the text then joins both descriptions
// with " : ". In the combined row -0x2180 + -0x0060 = -0x21E0, which splits back into the X509 and
// ASN1 parts. The wording is the library's own, so a release that rewords it would fail this
// table.
INSTANTIATE_TEST_SUITE_P(
    Codes, TlsErrorTextTable,
    ::testing::Values(
        ErrorTextCase{"high_level", MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE,
                      "SSL - A fatal alert message was received from our peer"},
        ErrorTextCase{"combined", MBEDTLS_ERR_X509_INVALID_FORMAT + MBEDTLS_ERR_ASN1_OUT_OF_DATA,
                      "X509 - The CRT/CRL/CSR format is invalid, e.g. different type expected : ASN1 - Out "
                      "of data when "
                      "parsing an ASN1 data structure"},
        ErrorTextCase{"verify_failed", MBEDTLS_ERR_X509_CERT_VERIFY_FAILED,
                      "X509 - Certificate verification failed, e.g. CRL, CA or signature check failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Against the development account server (an independent TLS stack).
class TlsDevServer : public ::testing::Test {
 protected:
  // Records the server's error text here and returns the result, so that the calling test can stop
  // with ASSERT_TRUE.
  bool StartServer(const cvtest::DevServerOptions& opts) {
    std::string error;
    bool ok = server_.Start(data_.path() / "data", opts, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  // Declared before server_, so it is destroyed after it and the data directory outlives the
  // server that uses it.
  TempDir data_;
  cvtest::DevServer server_;
};

TEST_F(TlsDevServer, VerifiedHandshakeThroughTheSystemStore) {
  ASSERT_TRUE(StartServer({}));
  // Must come before the context is built, since this test expects the server's authority to be
  // found through the system store.
  cvtest::TrustedAuthorities trusted(server_.caFile());
  std::unique_ptr<cv::TlsClientContext> ctx;
  std::string error;
  ASSERT_TRUE(cv::CreateTlsClientContext(ctx, "", &error)) << error;
  cv::FramedConnection c;
  ASSERT_TRUE(c.Connect("localhost", server_.port()));
  ASSERT_TRUE(c.StartTls(ctx.get(), "localhost", &error)) << error;
  // One exchange to show frames pass: a sign-in for an unknown account.
  ASSERT_TRUE(c.WriteFrame(
      *cv::MakeJsonFrame(cv::Wire(cv::Op::Login), cv::Json{{"username", "nobody"}, {"password", "x"}})));
  auto reply = c.ReadFrame();
  ASSERT_TRUE(reply.has_value());
  cv::Json body = cv::ParseJsonPayload(reply->payload);
  EXPECT_TRUE(body.is_object()) << reply->payload;
  // The fallback is true, so a reply without "ok" fails the test; the server has to refuse the
  // sign-in explicitly.
  EXPECT_FALSE(cv::JsonMember(body, "ok", true)) << reply->payload;
}

TEST_F(TlsDevServer, CertificateForAnotherNameFails) {
  cvtest::DevServerOptions opts;
  // The context trusts this server's own authority, so the name in the certificate is the only
  // thing that can fail verification.
  opts.certHost = "wrong.example";
  ASSERT_TRUE(StartServer(opts));
  std::unique_ptr<cv::TlsClientContext> ctx;
  std::string error;
  ASSERT_TRUE(cv::CreateTlsClientContext(ctx, server_.caFile(), &error)) << error;
  cv::FramedConnection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", server_.port()));
  EXPECT_FALSE(c.StartTls(ctx.get(), "localhost", &error));
  ExpectVerificationLines(error, "does not match");
}

TEST_F(TlsDevServer, ServerLimitedToTls11Fails) {
  cvtest::DevServerOptions opts;
  opts.tlsMaxVersion = "1.1";
  ASSERT_TRUE(StartServer(opts));
  std::unique_ptr<cv::TlsClientContext> ctx;
  std::string error;
  ASSERT_TRUE(cv::CreateTlsClientContext(ctx, server_.caFile(), &error)) << error;
  cv::FramedConnection c;
  ASSERT_TRUE(c.Connect("127.0.0.1", server_.port()));
  EXPECT_FALSE(c.StartTls(ctx.get(), "localhost", &error));
  // The two sides have no protocol version in common, so the handshake stops before any
  // certificate is checked, and only the fixed prefix is compared.
  EXPECT_EQ(error.rfind("TLS handshake failed: ", 0), 0u) << error;
}

}  // namespace
