/*
 * Hashes a file in one pass: bytes go from an unbuffered C stream through a 1 MiB buffer into an
 * OpenSSL digest context, and the digest is then written out as hex. A failure at any step returns
 * an empty string, which no real digest equals.
 */
#include "install/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace cv {

std::string Sha256File(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  // Reads go straight into one large buffer: game archives are gigabytes,
  // and the hash (with the CPU's SHA instructions) outruns small reads.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  constexpr size_t kChunk = 1 << 20;
  std::vector<unsigned char> buffer(kChunk);
  while (true) {
    size_t n = std::fread(buffer.data(), 1, kChunk, file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return {};
    // A short count means end of file or a read error; ferror below tells them apart, so a partly
    // read file gives no digest.
    if (n < kChunk) break;
  }
  if (std::ferror(file.get())) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace cv
