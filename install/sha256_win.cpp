#include <windows.h>

#include <bcrypt.h>

#include <memory>
#include <vector>

#include "install/sha256.h"
#include "platform/wide_text_win.h"

namespace cv {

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
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (unsigned char b : digest) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 0x0F]);
    }
    return hex;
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

// The stream's state, which the header only names: here the CNG hash.
struct evp_md_ctx_st {
  cv::CngSha256 hash;
};

namespace cv {

Sha256Stream::Sha256Stream() : md_(new evp_md_ctx_st) {}

Sha256Stream::~Sha256Stream() { delete md_; }

void Sha256Stream::Update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (!failed_ && size > 0) {
    const ULONG chunk = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    md_->hash.Update(bytes, chunk);
    bytes += chunk;
    size -= chunk;
  }
}

std::string Sha256Stream::FinishHex() {
  if (failed_) return {};
  failed_ = true;  // the hash is spent either way
  return md_->hash.FinishHex();
}

std::string Sha256File(const std::string& path) {
  const std::wstring wide = platform::WideFromNarrow(path);
  if (wide.empty()) return {};
  // Read sequentially in large pieces; other programs may read and write the
  // file meanwhile, as with the C library's stream.
  HANDLE raw = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return {};
  std::unique_ptr<void, FileCloser> file(raw);
  CngSha256 digest;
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
