#include "install/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace cv {

Sha256Stream::Sha256Stream() : md_(EVP_MD_CTX_new()) {
  failed_ = md_ == nullptr || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(md_); }

void Sha256Stream::Update(const void* data, std::size_t size) {
  if (failed_ || size == 0) return;
  if (EVP_DigestUpdate(md_, data, size) != 1) failed_ = true;
}

std::string Sha256Stream::FinishHex() {
  if (failed_) return {};
  failed_ = true;  // the context is spent either way
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md_, digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string Sha256File(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  // Reads go straight into one large buffer: game archives are gigabytes,
  // and the hash (with the CPU's SHA instructions) outruns small reads.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  Sha256Stream digest;
  constexpr size_t kChunk = 1 << 20;
  std::vector<unsigned char> buffer(kChunk);
  while (true) {
    size_t n = std::fread(buffer.data(), 1, kChunk, file.get());
    digest.Update(buffer.data(), n);
    if (n < kChunk) break;
  }
  if (std::ferror(file.get())) return {};
  return digest.FinishHex();
}

}  // namespace cv
