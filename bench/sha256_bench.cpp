// Sha256File against `openssl dgst -sha256` on the same file.
// usage: sha256_bench [MiB]   (default 1024)

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "install/sha256.h"

int main(int argc, char** argv) {
  long long mib = cvbench::SizeArgument(argc, argv, 1024);
  cvbench::ScratchDir dir("sha256");
  if (!dir.ok()) return 1;
  auto file = dir.path() / "data.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> block(1 << 17);
    for (auto& v : block) v = rng();
    for (long long i = 0; i < mib; ++i) {
      block[static_cast<size_t>(i) % block.size()] ^= rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  std::string digest;
  std::string cmd = "openssl dgst -sha256 '" + file.string() + "' > '" + (dir.path() / "openssl.out").string() + "'";
  // One warm-up read each, then the best of three alternating runs.
  digest = cv::Sha256File(file.string());
  cvbench::Shell(cmd);
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, cvbench::Seconds([&] { digest = cv::Sha256File(file.string()); }));
    theirs = std::min(theirs, cvbench::Seconds([&] { cvbench::Shell(cmd); }));
  }
  std::ifstream in(dir.path() / "openssl.out");
  std::string line;
  std::getline(in, line);
  bool same = line.size() >= 64 && line.substr(line.size() - 64) == digest;
  double mb = static_cast<double>(mib);
  std::printf("sha256: %lld MiB, Sha256File %.3f s (%.0f MiB/s), openssl dgst %.3f s (%.0f MiB/s)%s\n", mib, ours,
              mb / ours, theirs, mb / theirs, same ? "" : "  DIGESTS DIFFER");
  std::printf("sha256 throughput ratio (Sha256File / openssl, goal >= 0.9): %.2f\n", theirs / ours);
  return same ? 0 : 1;
}
