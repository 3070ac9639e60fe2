#pragma once

// Shared pieces of the benchmark programs: scratch folders under /tmp that are
// removed afterwards, timing, and running a baseline tool.

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace cvbench {

class ScratchDir {
 public:
  explicit ScratchDir(const char* tag) {
    std::string tmpl = std::string("/tmp/cv-bench-") + tag + "-XXXXXX";
    if (char* made = mkdtemp(tmpl.data())) path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

inline double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a shell command line built from trusted, program-made paths; true when
// it exits with 0.
inline bool Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The size argument (in MiB unless told otherwise) or the default.
inline long long SizeArgument(int argc, char** argv, long long fallback) {
  if (argc > 1) {
    long long v = std::atoll(argv[1]);
    if (v > 0) return v;
  }
  return fallback;
}

}  // namespace cvbench
