#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace cv {

// The SHA-256 digest of the whole file at `path` as 64 lowercase hexadecimal
// characters; empty when the file cannot be opened or a read fails. Streams
// the file, so its size does not matter. Safe to call from any thread.
std::string Sha256File(const std::string& path);

// A SHA-256 fed piece by piece, for bytes that are at hand only once (a
// download as it arrives). One object per stream, used by one thread at a
// time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Adds the next `size` bytes of the stream.
  void Update(const void* data, std::size_t size);
  // The digest of everything added, as Sha256File writes it; empty when any
  // step failed. Ends the stream: later calls give empty.
  std::string FinishHex();

 private:
  evp_md_ctx_st* md_;
  bool failed_ = false;
};

}  // namespace cv
