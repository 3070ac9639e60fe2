// The Windows SHA-256 (the CPU's SHA instructions where it has them) against
// the system's CNG provider computed here directly, on every length around
// the block and padding edges and fed in uneven pieces.
#include <gtest/gtest.h>
#include <windows.h>

#include <bcrypt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "install/sha256.h"

namespace {

// Each CNG call runs only if the one before it succeeded, because the && chain stops at the first
// failure. A failure comes back as a plain sentence, which can't equal a 64-digit digest, so a
// broken provider fails the comparison instead of passing it.
std::string SystemSha256(const std::string& data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  bool ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
            BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                            static_cast<ULONG>(data.size()), 0)) &&
            BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  // Both handles start as null, so a chain that stopped early releases only what it opened. The
  // hash goes before the provider it was created from.
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) return "system hash failed";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // The high four bits come first: the byte 0x4B gives '4', then 'b'.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  return hex;
}

// The fixed starting value gives the same bytes on each run, so a failing length can be
// reproduced. The shift takes bits 23 to 30 because the low bits of such a generator repeat after
// very few steps.
std::string Bytes(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return data;
}

TEST(WinSha256StreamTest, EveryLengthAroundTheBlockEdgesMatchesTheSystemHash) {
  const std::string data = Bytes(300);
  // Lengths 0 to 300 cross the edge where padding spills into another block (55 to 56 bytes) and
  // the block edge itself (63, 64, 65), then repeat both in later blocks.
  for (std::size_t length = 0; length <= data.size(); ++length) {
    const std::string part = data.substr(0, length);
    cv::Sha256Stream stream;
    stream.Update(part.data(), part.size());
    EXPECT_EQ(stream.FinishHex(), SystemSha256(part)) << "length " << length;
  }
  // The two-block message of the standard's examples.
  cv::Sha256Stream stream;
  // These are 56 bytes; with the marker byte and the 8-byte length they need 65, one more than a
  // block holds.
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  stream.Update(message.data(), message.size());
  EXPECT_EQ(stream.FinishHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(WinSha256StreamTest, UnevenPiecesGiveTheDigestOfTheWhole) {
  // The 77 extra bytes leave 13 after the last full block, so finishing has to pad a partial
  // block.
  const std::string data = Bytes(1024 * 1024 + 77);
  const std::string expected = SystemSha256(data);
  for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u, 65536u + 5u}) {
    cv::Sha256Stream stream;
    // The last piece is cut to what remains: pieces of 1000 end with one of 653 bytes.
    for (std::size_t at = 0; at < data.size(); at += piece)
      stream.Update(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(stream.FinishHex(), expected) << "pieces of " << piece;
    EXPECT_EQ(stream.FinishHex(), "") << "a finished stream gives nothing more";
  }
}

}  // namespace
