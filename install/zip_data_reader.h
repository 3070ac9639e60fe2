#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_access.h"

struct libdeflate_decompressor;

namespace cv {

// Where each entry's data lies in a ZIP archive and how it is stored, read
// from the archive's central directory (ZIP64 included).
struct ZipDataLocation {
  std::string name;  // as stored
  std::uint64_t headerOffset = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

// The blocks and the decompressor one reading thread reuses from entry to
// entry; never shared between threads.
struct ZipReadBuffers {
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  std::vector<unsigned char> whole;  // a whole small entry, inflated at once
  libdeflate_decompressor* decompressor = nullptr;
  ZipReadBuffers();
  ~ZipReadBuffers();
  ZipReadBuffers(const ZipReadBuffers&) = delete;
  ZipReadBuffers& operator=(const ZipReadBuffers&) = delete;
};

// Reads entries' data from an archive file by positioned reads on one
// descriptor (and a read-only mapping of it for inflating), so any number of
// threads may read entries at once with no archive handle each. Deflated data
// is inflated with libdeflate where it fits in memory (about 2.6 times the
// speed of zlib's inflate with the CRC-32 on game-like text, and its CRC-32
// about 4 times zlib's), otherwise streamed through zlib. The archive file must not be shortened while it is
// open. Entries are numbered in central-directory order, the order libzip uses. Stored and deflated entries
// are read; other methods and encrypted entries are not (`Readable` says which).
class ZipDataReader {
 public:
  ZipDataReader() = default;
  ~ZipDataReader() = default;
  ZipDataReader(const ZipDataReader&) = delete;
  ZipDataReader& operator=(const ZipDataReader&) = delete;

  // Opens the archive and reads its central directory; false when either
  // fails or the directory is malformed.
  bool Open(const std::string& path);

  const std::vector<ZipDataLocation>& entries() const { return entries_; }

  static bool Readable(const ZipDataLocation& entry);

  // Whether entry `index` can be inflated whole by `InflateInto` (a deflated
  // entry of an archive that could be mapped into memory).
  bool CanInflateWhole(std::size_t index) const;

  // Inflates deflated entry `index` whole into `out`, which has room for
  // exactly its declared size, and checks its CRC-32. False with `why` set
  // when the data is bad, longer or shorter than declared.
  bool InflateInto(std::size_t index, ZipReadBuffers& buffers, unsigned char* out, std::string* why) const;

  // Passes entry `index`'s data, uncompressed, to `sink` block by block,
  // starting `from` bytes in and ending after `length` bytes (all of it by
  // default; a part is only for stored entries). The CRC-32 of the whole
  // entry is checked when the whole is read, and the data is held to its
  // declared size. Returns false with `why` set when the data is bad or
  // cannot be read, or false with `why` empty when `sink` returned false.
  // `crc`, when present, receives the CRC-32 of the bytes passed.
  bool Read(std::size_t index, ZipReadBuffers& buffers,
            const std::function<bool(const char*, std::size_t)>& sink, std::string* why,
            std::uint64_t from = 0, std::uint64_t length = UINT64_MAX, std::uint32_t* crc = nullptr) const;

 private:
  bool ReadCentralDirectory(std::uint64_t fileSize);
  bool ReadAt(std::uint64_t offset, void* data, std::size_t size) const;
  bool DataOffset(const ZipDataLocation& entry, std::uint64_t* offset, std::string* why) const;

  platform::FileHandle file_;
  std::uint64_t fileSize_ = 0;
  platform::FileView view_;             // the whole archive, read-only; empty when it could not be mapped
  const unsigned char* map_ = nullptr;  // its bytes, or null
  std::vector<ZipDataLocation> entries_;
};

}  // namespace cv
