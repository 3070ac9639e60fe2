#include "net/tls_client.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/x509.h>
#include <psa/crypto.h>

#include <cstring>
#include <vector>

#include "net/framed_connection.h"
#include "platform/ca_store.h"

namespace cv {

namespace {

// The process's one random generator for TLS. Created on first use (the
// function-local static makes that thread-safe) and kept until exit.
struct TlsRandomSource {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool seeded = false;

  TlsRandomSource() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const char kPersonalisation[] = "corvessa-vevururovaz";
    static_assert(sizeof kPersonalisation - 1 == 20);
    // TLS 1.3 key exchange runs through PSA, which must be up before any
    // handshake.
    seeded = psa_crypto_init() == PSA_SUCCESS &&
             mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                   reinterpret_cast<const unsigned char*>(kPersonalisation),
                                   sizeof kPersonalisation - 1) == 0;
  }
  ~TlsRandomSource() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_psa_crypto_free();
  }
};

TlsRandomSource& RandomSource() {
  static TlsRandomSource source;
  return source;
}

std::string Compose(const std::string& message, int code) {
  return code == 0 ? message : message + ": " + TlsErrorText(code);
}

// What mbedtls_ssl_get_verify_result gives while no certificate has been
// verified.
constexpr std::uint32_t kVerifyResultNotAvailable = 0xFFFFFFFFu;

// The signature schemes offered to the server, for its key exchange (TLS
// 1.2) or its CertificateVerify (TLS 1.3). The library verifies RSA-PSS only
// under TLS 1.3 yet offers it under both versions; a TLS 1.2 server that picks
// it from the offer fails the handshake. PKCS#1 v1.5 therefore comes before
// RSA-PSS: a TLS 1.2 server with an RSA key finds it first, and a TLS 1.3
// server, to which PKCS#1 v1.5 is not allowed for that signature, takes
// RSA-PSS. ECDSA works under both.
const std::uint16_t kSignatureAlgorithms[] = {
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256, MBEDTLS_TLS1_3_SIG_ECDSA_SECP384R1_SHA384,
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP521R1_SHA512, MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA256,
    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA384,       MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA512,
    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA256,    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA384,
    MBEDTLS_TLS1_3_SIG_RSA_PSS_RSAE_SHA512,    MBEDTLS_TLS1_3_SIG_NONE};

// A socket time-out (the connection's transfer limit) reaches the library,
// and the handshake's error text, as the library's time-out code.
int SendCallback(void* ctx, const unsigned char* buf, size_t len) {
  auto* session = static_cast<TlsSession*>(ctx);
  long n = platform::SocketSend(session->socket, buf, len);
  if (n == platform::kSocketTimedOut) return MBEDTLS_ERR_SSL_TIMEOUT;
  return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(n);
}

int RecvCallback(void* ctx, unsigned char* buf, size_t len) {
  auto* session = static_cast<TlsSession*>(ctx);
  long n = session->received->Receive(session->socket, buf, len);
  if (n == platform::kSocketTimedOut) return MBEDTLS_ERR_SSL_TIMEOUT;
  return n < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(n);
}

}  // namespace

TlsClientContext::TlsClientContext() {
  mbedtls_ssl_config_init(&config);
  mbedtls_x509_crt_init(&caChain);
}

TlsClientContext::~TlsClientContext() {
  mbedtls_ssl_config_free(&config);
  mbedtls_x509_crt_free(&caChain);
}

TlsSession::TlsSession() { mbedtls_ssl_init(&ssl); }

TlsSession::~TlsSession() { mbedtls_ssl_free(&ssl); }

std::string TlsErrorText(int code) {
  char buffer[256];
  std::memset(buffer, 0, sizeof buffer);
  mbedtls_strerror(code, buffer, sizeof buffer);
  if (buffer[0] == '\0') return "mbedtls error " + std::to_string(code);
  return buffer;
}

bool CreateTlsClientContext(std::unique_ptr<TlsClientContext>& slot, const std::string& caBundlePath,
                            std::string* error) {
  TlsRandomSource& random = RandomSource();
  slot.reset();
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (!random.seeded) return fail("could not seed the random generator");

  auto context = std::make_unique<TlsClientContext>();
  int rc = mbedtls_ssl_config_defaults(&context->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return fail(Compose("could not configure TLS", rc));
  mbedtls_ssl_conf_min_tls_version(&context->config, MBEDTLS_SSL_VERSION_TLS1_2);
  mbedtls_ssl_conf_rng(&context->config, mbedtls_ctr_drbg_random, &random.drbg);
  mbedtls_ssl_conf_sig_algs(&context->config, kSignatureAlgorithms);

  if (!caBundlePath.empty()) {
    // A positive result counts certificates that did not parse: a bundle
    // is trusted whole or not at all.
    rc = mbedtls_x509_crt_parse_file(&context->caChain, caBundlePath.c_str());
    if (rc != 0) return fail(Compose("could not read the CA bundle at " + caBundlePath, rc));
  } else {
    std::vector<std::string> certificates;
    int parsed = 0;
    std::string storeError;
    if (platform::LoadSystemCaCertificates(&certificates, &storeError)) {
      for (const std::string& der : certificates) {
        if (mbedtls_x509_crt_parse_der(&context->caChain, reinterpret_cast<const unsigned char*>(der.data()),
                                       der.size()) == 0)
          ++parsed;
      }
    } else if (!storeError.empty()) {
      // A bundle the user named is unusable; the store's sentence says which
      // and why.
      return fail(storeError);
    }
    if (parsed == 0)
      return fail(
          "no trusted certificate authorities could be found on this system; pass a CA bundle explicitly");
  }

  mbedtls_ssl_conf_ca_chain(&context->config, &context->caChain, nullptr);
  mbedtls_ssl_conf_authmode(&context->config, MBEDTLS_SSL_VERIFY_REQUIRED);
  slot = std::move(context);
  return true;
}

bool FramedConnection::StartTls(const TlsClientContext* context, const std::string& host,
                                std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (!IsOpen() || context == nullptr) return fail("no socket or no TLS context");

  auto session = std::make_unique<TlsSession>();
  int rc = mbedtls_ssl_setup(&session->ssl, &context->config);
  if (rc != 0) return fail("could not start a TLS session: " + TlsErrorText(rc));
  rc = mbedtls_ssl_set_hostname(&session->ssl, host.c_str());
  if (rc != 0) return fail("could not set the expected hostname: " + TlsErrorText(rc));

  session->socket = socket_;
  // Bytes already taken for plain reads are the start of the handshake.
  session->received = &Received();
  // No receive-with-time-out callback: the handshake and all reads block for
  // as long as the socket's own time-outs allow (none unless Connect set one).
  mbedtls_ssl_set_bio(&session->ssl, session.get(), SendCallback, RecvCallback, nullptr);
  do {
    rc = mbedtls_ssl_handshake(&session->ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);

  if (rc == 0) {
    tls_ = std::move(session);
    return true;
  }
  std::string text = "TLS handshake failed: " + TlsErrorText(rc);
  // All bits set means no certificate was verified (the handshake ended
  // before one arrived): there are no problems to describe then. The buffer
  // holds the lines of every flag at once, so no description is cut short.
  const std::uint32_t flags = mbedtls_ssl_get_verify_result(&session->ssl);
  if (flags != 0 && flags != kVerifyResultNotAvailable) {
    char info[4096];
    std::memset(info, 0, sizeof info);
    (void)mbedtls_x509_crt_verify_info(info, sizeof info, "  ", flags);
    if (info[0] != '\0') text += std::string("\n  ") + info;
  }
  return fail(text);
}

}  // namespace cv
