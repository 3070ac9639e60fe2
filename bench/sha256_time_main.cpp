// Times Sha256File on one file as the program of this build runs it: the
// best of several runs after a warm-up read, so that a start-up cost of the
// program (such as Wine's) stays out. sha256_bench compares the figure with
// `openssl dgst -sha256` on the same file.
// usage: sha256_time FILE [ROUNDS]   prints "SECONDS DIGEST"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/sha256.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sha256_time FILE [ROUNDS]\n");
    return 2;
  }
  const std::string file = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string digest = cv::Sha256File(file);
  if (digest.empty()) {
    std::fprintf(stderr, "sha256_time: %s could not be read\n", file.c_str());
    return 1;
  }
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    digest = cv::Sha256File(file);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%.6f %s\n", best, digest.c_str());
  return 0;
}
