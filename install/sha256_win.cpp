#include <windows.h>

#include <bcrypt.h>
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "install/sha256.h"
#include "platform/wide_text_win.h"

namespace cv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* digest, std::size_t size) {
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// The round constants and the initial state of SHA-256 (FIPS 180-4).
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Whether the CPU has the SHA extensions (and the SSE4.1 and SSSE3 the
// compression below also uses).
bool CpuHasShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_SHA) != 0;
}

// Runs the compression function over `blocks` 64-byte blocks with the CPU's
// SHA instructions. The instructions keep the state as two halves, A B E F
// and C D G H (A in the highest lane); each SHA256RNDS2 does two rounds and
// leaves the new A B E F, whose former value becomes C D G H.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressWithShaInstructions(std::uint32_t state[8],
                                                                             const unsigned char* data,
                                                                             std::size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i savedAbef = abef;
    const __m128i savedCdgh = cdgh;
    // w[i % 4] holds the message words 4i..4i+3 once group i is reached.
    __m128i w[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      if (group >= 4) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
        __m128i next = _mm_sha256msg1_epu32(w[group % 4], w[(group + 1) % 4]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) % 4], w[(group + 2) % 4], 4));
        w[group % 4] = _mm_sha256msg2_epu32(next, w[(group + 3) % 4]);
      }
      const __m128i wk = _mm_add_epi32(
          w[group % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group)));
      // The first two rounds leave A B E F in `cdgh` (and the old one in
      // `abef` is now C D G H); the next two swap them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, savedAbef);
    cdgh = _mm_add_epi32(cdgh, savedCdgh);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// SHA-256 with the CPU's SHA instructions: several times the speed of the
// system's CNG provider under Wine, which computes it in plain code.
class InstructionSha256 {
 public:
  void Update(const unsigned char* data, std::size_t size) {
    total_ += size;
    if (used_ > 0) {
      const std::size_t take = std::min(size, sizeof block_ - used_);
      std::memcpy(block_ + used_, data, take);
      used_ += take;
      data += take;
      size -= take;
      if (used_ < sizeof block_) return;
      CompressWithShaInstructions(state_, block_, 1);
      used_ = 0;
    }
    CompressWithShaInstructions(state_, data, size / 64);
    data += size / 64 * 64;
    used_ = size % 64;
    std::memcpy(block_, data, used_);
  }

  std::string FinishHex() {
    const std::uint64_t bits = total_ * 8;
    unsigned char tail[72] = {0x80};
    const std::size_t padding = (used_ < 56 ? 56 : 120) - used_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Update(tail, padding + 8);
    unsigned char digest[32];
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
    }
    return Hex(digest, sizeof digest);
  }

 private:
  std::uint32_t state_[8] = {kInitialState[0], kInitialState[1], kInitialState[2], kInitialState[3],
                             kInitialState[4], kInitialState[5], kInitialState[6], kInitialState[7]};
  unsigned char block_[64] = {};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

// The system's SHA-256 (CNG), which uses the CPU's SHA instructions where it
// has them.
class CngSha256 {
 public:
  CngSha256() {
    ok_ = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
          BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0));
  }
  ~CngSha256() {
    if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  CngSha256(const CngSha256&) = delete;
  CngSha256& operator=(const CngSha256&) = delete;

  void Update(const unsigned char* data, ULONG size) {
    if (ok_ && size > 0) ok_ = BCRYPT_SUCCESS(::BCryptHashData(hash_, const_cast<PUCHAR>(data), size, 0));
  }

  std::string FinishHex() {
    unsigned char digest[32];
    if (!ok_ || !BCRYPT_SUCCESS(::BCryptFinishHash(hash_, digest, sizeof digest, 0))) return {};
    ok_ = false;
    return Hex(digest, sizeof digest);
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  bool ok_ = false;
};

namespace {

struct FileCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};

}  // namespace

}  // namespace cv

// The stream's state, which the header only names: the CPU's SHA
// instructions where it has them, else the system's CNG hash.
struct evp_md_ctx_st {
  evp_md_ctx_st() {
    static const bool kInstructions = cv::CpuHasShaInstructions();
    if (kInstructions) {
      own.emplace();
    } else {
      system.emplace();
    }
  }
  void Update(const unsigned char* data, ULONG size) {
    if (own) {
      own->Update(data, size);
    } else {
      system->Update(data, size);
    }
  }
  std::string FinishHex() { return own ? own->FinishHex() : system->FinishHex(); }

  std::optional<cv::InstructionSha256> own;
  std::optional<cv::CngSha256> system;
};

namespace cv {

Sha256Stream::Sha256Stream() : md_(new evp_md_ctx_st) {}

Sha256Stream::~Sha256Stream() { delete md_; }

void Sha256Stream::Update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (!failed_ && size > 0) {
    const ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    md_->Update(bytes, chunk);
    bytes += chunk;
    size -= chunk;
  }
}

std::string Sha256Stream::FinishHex() {
  if (failed_) return {};
  failed_ = true;  // the hash is spent either way
  return md_->FinishHex();
}

std::string Sha256File(const std::string& path) {
  const std::wstring wide = platform::WideFromNarrow(path);
  if (wide.empty()) return {};
  // Read sequentially in large pieces; other programs may read and write the
  // file meanwhile, as with the C library's stream.
  HANDLE raw =
      ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return {};
  std::unique_ptr<void, FileCloser> file(raw);
  Sha256Stream digest;
  constexpr DWORD kChunk = 1 << 20;
  std::vector<unsigned char> buffer(kChunk);
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(raw, buffer.data(), kChunk, &n, nullptr)) return {};
    if (n == 0) break;
    digest.Update(buffer.data(), n);
  }
  return digest.FinishHex();
}

}  // namespace cv
