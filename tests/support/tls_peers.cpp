#include "support/tls_peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_util.h"

namespace cvtest {

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = outputFile.string();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) dup2(in, 0);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void KillProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               int timeoutSeconds) {
  pid_t pid = SpawnProcess(argv, outputFile);
  if (pid < 0) return -1;
  int status = 0;
  bool ended =
      WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(timeoutSeconds));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeTestCertificates(const std::filesystem::path& dir, TestCertificates* out, std::string* error) {
  std::filesystem::create_directories(dir);
  auto p = [&](const char* name) { return (dir / name).string(); };
  const std::filesystem::path log = dir / "openssl.log";
  auto run = [&](const std::vector<std::string>& argv) {
    if (RunProgram(argv, log) == 0) return true;
    if (error) *error = "openssl failed: " + ReadFileText(log);
    return false;
  };
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};
  auto req = [&](std::vector<std::string> argv) {
    std::vector<std::string> all = {"openssl", "req"};
    all.insert(all.end(), ecKey.begin(), ecKey.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return run(all);
  };
  if (!req({"-x509", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "3", "-subj",
            "/CN=Launcher Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"}))
    return false;
  auto leaf = [&](const char* stem, const std::string& cn, const std::string& san) {
    const std::string ext = p((std::string(stem) + ".ext").c_str());
    WriteFileText(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    return req({"-keyout", p((std::string(stem) + ".key").c_str()), "-out",
                p((std::string(stem) + ".csr").c_str()), "-subj", "/CN=" + cn}) &&
           run({"openssl", "x509", "-req", "-in", p((std::string(stem) + ".csr").c_str()), "-CA", p("ca.pem"),
                "-CAkey", p("ca.key"), "-CAcreateserial", "-out", p((std::string(stem) + ".pem").c_str()),
                "-days", "3", "-extfile", ext});
  };
  if (!leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1")) return false;
  if (!leaf("wrong", "wrong.example", "DNS:wrong.example")) return false;
  out->caPem = p("ca.pem");
  out->caKey = p("ca.key");
  out->serverPem = p("server.pem");
  out->serverKey = p("server.key");
  out->wrongPem = p("wrong.pem");
  out->wrongKey = p("wrong.key");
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
  for (size_t i = body + 12; i < body + 40 && i < text.size(); ++i) {
    if (text[i] != '\n') text[i] = 'A';
  }
  return text;
}

OpensslServer::~OpensslServer() { Stop(); }

bool OpensslServer::Start(const std::filesystem::path& workDir, const std::string& cert,
                          const std::string& key, const std::vector<std::string>& extraArgs,
                          std::string* error) {
  Stop();
  const std::filesystem::path out = workDir / "s_server.out";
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
  pid_ = -1;
  port_ = 0;
}

}  // namespace cvtest
