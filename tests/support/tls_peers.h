#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace cvtest {

// Certificates made with the openssl command line when a test runs: a CA,
// a server certificate for localhost and 127.0.0.1, and one for another name
// ("wrong.example"), all signed by that CA (EC P-256).
struct TestCertificates {
  std::string caPem;
  std::string caKey;
  std::string serverPem;
  std::string serverKey;
  std::string wrongPem;
  std::string wrongKey;
};
bool MakeTestCertificates(const std::filesystem::path& dir, TestCertificates* out,
                          std::string* error = nullptr);

// A server certificate for localhost and 127.0.0.1 with an RSA 2048 key,
// signed by the CA of `certs` (made by MakeTestCertificates in `dir`).
bool MakeRsaServerCertificate(const std::filesystem::path& dir, const TestCertificates& certs,
                              std::string* pem, std::string* key, std::string* error = nullptr);

// A PEM bundle at `path` made of `pems` (file contents) concatenated.
bool WriteBundle(const std::filesystem::path& path, const std::vector<std::string>& pemFiles);

// The PEM text of `pemFile` with bytes in the middle of its body changed so
// that it no longer parses as a certificate (the armour stays intact).
std::string DamagedPem(const std::string& pemFile);

// Makes the certificates of the PEM bundle `pemFile` the authorities this
// system trusts (platform/ca_store.h) for the life of the object. On Linux
// the store is then that bundle alone (SSL_CERT_FILE). On Windows, whose
// store is the system's, they are added to the current user's root store
// (Windows asks the user first; Wine adds them silently) and removed again.
class TrustedAuthorities {
 public:
  explicit TrustedAuthorities(const std::string& pemFile);
  ~TrustedAuthorities();
  TrustedAuthorities(const TrustedAuthorities&) = delete;
  TrustedAuthorities& operator=(const TrustedAuthorities&) = delete;
  // False when the bundle could not be made trusted.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::string previous_;
  bool hadPrevious_ = false;
  std::vector<std::string> added_;  // Windows: the DER bytes put into the store
};

// `openssl s_server` on 127.0.0.1 and a free port, run as a child process
// and killed when the object ends. Answers each line with the line reversed
// (-rev).
class OpensslServer {
 public:
  OpensslServer() = default;
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  // `extraArgs` are added after the certificate options (e.g. "-tls1_1").
  // Waits (bounded) until the server has printed its port.
  bool Start(const std::filesystem::path& workDir, const std::string& cert, const std::string& key,
             const std::vector<std::string>& extraArgs = {}, std::string* error = nullptr);
  void Stop();
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace cvtest
