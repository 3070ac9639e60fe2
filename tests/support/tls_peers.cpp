/*
 * Makes short-lived certificates by running the openssl command line, and runs openssl s_server as
 * a TLS peer for tests. The CA comes first, since each leaf is signed with its key, and the
 * resulting paths are what callers hand to OpensslServer::Start. OpensslRun gathers the shared
 * steps: it builds paths in one folder, runs a command and turns a failure into the error text.
 * The server's output goes to a file, which Start polls to learn the port.
 */
#include "support/tls_peers.h"

#include <chrono>
#include <thread>

#include "support/test_util.h"

namespace cvtest {

namespace {

const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
const std::vector<std::string> kRsaKey = {"-newkey", "rsa:2048", "-nodes"};

// Runs openssl commands in `dir`, keeping the output of the last one for the
// error text.
class OpensslRun {
 public:
  OpensslRun(const std::filesystem::path& dir, std::string* error) : dir_(dir), error_(error) {}

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  bool Run(const std::vector<std::string>& argv) const {
    const std::filesystem::path log = dir_ / "openssl.log";
    if (RunProgram(argv, log) == 0) return true;
    if (error_) *error_ = "openssl failed: " + ReadFileText(log);
    return false;
  }

  // Puts the key options between "openssl req" and the caller's arguments, so one routine serves
  // both the EC and the RSA certificates.
  bool Req(const std::vector<std::string>& key, const std::vector<std::string>& argv) const {
    std::vector<std::string> all = {"openssl", "req"};
    all.insert(all.end(), key.begin(), key.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return Run(all);
  }

  // `stem`.key and `stem`.pem: a leaf for `cn` with the names `san`, signed
  // by the CA at caPem/caKey.
  bool Leaf(const std::vector<std::string>& key, const std::string& stem, const std::string& cn,
            const std::string& san, const std::string& caPem, const std::string& caKey) const {
    // The names go in through an extension file at signing time, because the request made below
    // carries only the subject.
    const std::string ext = Path(stem + ".ext");
    WriteFileText(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    // Two steps joined by &&: req makes a new key and a signing request, then x509 signs that
    // request with the CA's key. If the first fails, the second doesn't run and the error text
    // stays that of the first.
    return Req(key, {"-keyout", Path(stem + ".key"), "-out", Path(stem + ".csr"), "-subj", "/CN=" + cn}) &&
           Run({"openssl", "x509", "-req", "-in", Path(stem + ".csr"), "-CA", caPem, "-CAkey", caKey,
                "-CAcreateserial", "-out", Path(stem + ".pem"), "-days", "3", "-extfile", ext});
  }

 private:
  std::filesystem::path dir_;
  std::string* error_;
};

}  // namespace

bool MakeTestCertificates(const std::filesystem::path& dir, TestCertificates* out, std::string* error) {
  std::filesystem::create_directories(dir);
  OpensslRun openssl(dir, error);
  const std::string caPem = openssl.Path("ca.pem");
  const std::string caKey = openssl.Path("ca.key");
  // With -x509, req writes a self-signed certificate instead of a request, which makes this one
  // the root.
  if (!openssl.Req(kEcKey, {"-x509", "-keyout", caKey, "-out", caPem, "-days", "3", "-subj",
                            "/CN=Launcher Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"}))
    return false;
  if (!openssl.Leaf(kEcKey, "server", "localhost", "DNS:localhost,IP:127.0.0.1", caPem, caKey)) return false;
  if (!openssl.Leaf(kEcKey, "wrong", "wrong.example", "DNS:wrong.example", caPem, caKey)) return false;
  // The paths are filled in only after all three certificates exist, so on failure `out` keeps
  // what it held.
  out->caPem = caPem;
  out->caKey = caKey;
  out->serverPem = openssl.Path("server.pem");
  out->serverKey = openssl.Path("server.key");
  out->wrongPem = openssl.Path("wrong.pem");
  out->wrongKey = openssl.Path("wrong.key");
  return true;
}

bool MakeRsaServerCertificate(const std::filesystem::path& dir, const TestCertificates& certs,
                              std::string* pem, std::string* key, std::string* error) {
  std::filesystem::create_directories(dir);
  OpensslRun openssl(dir, error);
  // Uses the same names as the EC server certificate, so the two differ in key type and file stem
  // and both chain to one CA.
  if (!openssl.Leaf(kRsaKey, "rsa-server", "localhost", "DNS:localhost,IP:127.0.0.1", certs.caPem,
                    certs.caKey))
    return false;
  *pem = openssl.Path("rsa-server.pem");
  *key = openssl.Path("rsa-server.key");
  return true;
}

bool WriteBundle(const std::filesystem::path& path, const std::vector<std::string>& pemFiles) {
  std::string all;
  for (const auto& f : pemFiles) all += ReadFileText(f);
  return WriteFileText(path, all);
}

std::string DamagedPem(const std::string& pemFile) {
  std::string text = ReadFileText(pemFile);
  // Past the armour line and the DER header; valid base64 characters, so
  // only the certificate's structure is broken.
  const size_t body = text.find('\n') + 1;
  // Example: a first line of 27 characters puts its newline at index 27 and `body` at 28, so
  // indexes 40 to 67 become 'A'. Those 28 characters are seven whole base64 groups, or 21 zero
  // bytes of DER, starting after the first 9 bytes.
  for (size_t i = body + 12; i < body + 40 && i < text.size(); ++i) {
    if (text[i] != '\n') text[i] = 'A';
  }
  return text;
}

OpensslServer::~OpensslServer() { Stop(); }

bool OpensslServer::Start(const std::filesystem::path& workDir, const std::string& cert,
                          const std::string& key, const std::vector<std::string>& extraArgs,
                          std::string* error) {
  // Ends a server left from an earlier Start, so that one object never holds two.
  Stop();
  const std::filesystem::path out = workDir / "s_server.out";
  // Port 0 lets the system choose a free port, so tests running side by side don't collide; the
  // real number has to be read from the output.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                   cert,      "-key",     key,       "-rev"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  pid_ = SpawnProcess(argv, out);
  if (pid_ < 0) {
    if (error) *error = "could not start openssl s_server";
    return false;
  }
  // s_server prints "ACCEPT <address>:<port>" once it listens.
  bool ready = WaitFor([&] {
    std::string text = ReadFileText(out);
    size_t at = text.find("ACCEPT ");
    if (at == std::string::npos) return false;
    // The file may be read while the line is half written; waiting for its newline keeps a cut-off
    // port number from being taken as whole.
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) return false;
    size_t colon = text.rfind(':', eol);
    if (colon == std::string::npos || colon < at) return false;
    port_ = static_cast<uint16_t>(std::atoi(text.substr(colon + 1, eol - colon - 1).c_str()));
    return port_ != 0;
  });
  if (!ready) {
    if (error) *error = "openssl s_server did not start: " + ReadFileText(out);
    Stop();
    return false;
  }
  return true;
}

void OpensslServer::Stop() {
  KillProcess(pid_);
  // Forgetting the pid keeps a later Stop, such as the destructor's, from naming a process that
  // has already ended.
  pid_ = -1;
  port_ = 0;
}

}  // namespace cvtest
