// Sha256File against `openssl dgst -sha256` on the same file; with the
// Windows build's sha256_time program given, also the Windows Sha256File run
// under Wine on that file against the same openssl figure.
// usage: sha256_bench [MiB] [WINDOWS_SHA256_TIME.exe]   (default 1024)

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
  std::string cmd =
      "openssl dgst -sha256 '" + file.string() + "' > '" + (dir.path() / "openssl.out").string() + "'";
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
  std::printf("sha256: %lld MiB, Sha256File %.3f s (%.0f MiB/s), openssl dgst %.3f s (%.0f MiB/s)%s\n", mib,
              ours, mb / ours, theirs, mb / theirs, same ? "" : "  DIGESTS DIFFER");
  std::printf("sha256 throughput ratio (Sha256File / openssl, goal >= 0.9): %.2f\n", theirs / ours);
  if (argc > 2 && same) {
    // The program times its own runs, so Wine's start-up is left out; Wine
    // sees the Linux root as drive Z:.
    const auto out = dir.path() / "windows.out";
    const std::string windows = std::string("wine '") + argv[2] + "' 'Z:" + file.string() + "' 3 > '" +
                                out.string() + "' 2>/dev/null";
    std::ifstream result;
    double seconds = 0;
    std::string windowsDigest;
    if (cvbench::Shell(windows)) {
      result.open(out);
      result >> seconds >> windowsDigest;
    }
    if (seconds <= 0 || windowsDigest != digest) {
      std::printf("sha256 under Wine: the Windows program gave no figure or another digest\n");
      return 1;
    }
    std::printf("sha256 under Wine: Windows Sha256File %.3f s (%.0f MiB/s)\n", seconds, mb / seconds);
    std::printf("sha256 throughput ratio under Wine (Windows Sha256File / openssl, goal >= 0.9): %.2f\n",
                theirs / seconds);
  }
  return same ? 0 : 1;
}
