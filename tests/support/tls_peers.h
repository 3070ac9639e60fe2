#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
bool MakeRsaServerCertificate(const std::filesystem::path& dir, const TestCertificates& certs, std::string* pem,
                              std::string* key, std::string* error = nullptr);

// A PEM bundle at `path` made of `pems` (file contents) concatenated.
bool WriteBundle(const std::filesystem::path& path, const std::vector<std::string>& pemFiles);

// The PEM text of `pemFile` with bytes in the middle of its body changed so
// that it no longer parses as a certificate (the armour stays intact).
std::string DamagedPem(const std::string& pemFile);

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

// Starts `argv` as a child process (standard input from /dev/null, output
// and errors to `outputFile`); -1 when it could not be started.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile);
// SIGKILL and reap. Does nothing for -1.
void KillProcess(pid_t pid);

// Runs `argv` as a child process with standard output and error written to
// `outputFile`; returns the exit status (-1 when it could not be run or did
// not end in time).
int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               int timeoutSeconds = 60);

}  // namespace cvtest
