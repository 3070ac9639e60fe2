#pragma once

#include <string>

namespace cv {

// The SHA-256 digest of the whole file at `path` as 64 lowercase hexadecimal
// characters; empty when the file cannot be opened or a read fails. Streams
// the file, so its size does not matter. Safe to call from any thread.
std::string Sha256File(const std::string& path);

}  // namespace cv
