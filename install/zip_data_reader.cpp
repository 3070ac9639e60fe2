/*
 * Reads entry data out of a ZIP archive by position, checking sizes and CRCs itself. Open comes
 * first: it maps the file where it can and turns the central directory into the list of entries
 * that the other methods index. Read then finds an entry's data through its local header and hands
 * it to a sink in pieces: copied when stored, inflated in one go by libdeflate when small and
 * mapped, else streamed through zlib. The reading methods are const and keep their working memory
 * in the caller's ZipReadBuffers.
 */
#include "install/zip_data_reader.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/path_text.h"

namespace cv {
namespace {

// The size of both stream buffers, and so the largest piece a sink gets in one call.
constexpr std::size_t kBlock = 1024 * 1024;
// Deflated entries up to this size are inflated whole in the thread's own
// buffer and then passed on; larger ones are streamed.
constexpr std::uint64_t kWholeInMemory = 8 * 1024 * 1024;
// Signatures as U32 reads them: the bytes 50 4B 03 04 give 0x04034B50.
constexpr std::uint32_t kLocalHeader = 0x04034B50;
constexpr std::uint32_t kCentralRecord = 0x02014B50;
constexpr std::uint32_t kEndRecord = 0x06054B50;
constexpr std::uint32_t kZip64EndRecord = 0x06064B50;
constexpr std::uint32_t kZip64Locator = 0x07064B50;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kEncrypted = 0x0001;

// ZIP numbers are little-endian. Putting them together from bytes works at any alignment: 34 12
// gives 0x1234.
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(U16(p)) | static_cast<std::uint32_t>(U16(p + 2)) << 16;
}
std::uint64_t U64(const unsigned char* p) {
  return static_cast<std::uint64_t>(U32(p)) | static_cast<std::uint64_t>(U32(p + 4)) << 32;
}

// The texts libzip gives for the same faults, so a failure reads the same
// whichever reader met it.
const char* const kCrcError = "CRC error";
const char* const kBadData = "Compressed data invalid";
const char* const kEarlyEnd = "Premature end of file";
const char* const kTooMuch = "the entry holds more data than the archive says";
const char* const kTooLittle = "the entry holds less data than the archive says";

}  // namespace

// The decompressor may be null when memory is short; InflateInto tests for that before using it.
ZipReadBuffers::ZipReadBuffers() : in(kBlock), out(kBlock), decompressor(libdeflate_alloc_decompressor()) {}

ZipReadBuffers::~ZipReadBuffers() {
  if (decompressor) libdeflate_free_decompressor(decompressor);
}

bool ZipDataReader::Open(const std::string& path) {
  file_ = platform::OpenForReading(platform::PathFromText(path), nullptr);
  if (!file_.is_open()) return false;
  const platform::FileInfo info = file_.Info();
  if (info.kind != platform::FileKind::kRegular) return false;
  fileSize_ = info.size;
  // The mapping is optional: without one map_ is null, CanInflateWhole says no, and Read works
  // through ReadAt alone.
  view_ = platform::MapForReading(file_, fileSize_);
  map_ = view_.data();
  return ReadCentralDirectory(fileSize_);
}

// Loops because one read may return fewer bytes than asked for. Reaching the end of the file early
// is a failure, and `data` may then be partly filled.
bool ZipDataReader::ReadAt(std::uint64_t offset, void* data, std::size_t size) const {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const std::int64_t n = file_.ReadAt(at, size, offset);
    if (n <= 0) return false;
    at += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ZipDataReader::ReadCentralDirectory(std::uint64_t fileSize) {
  // The end record sits in the last 22 bytes plus a comment of up to 65,535.
  const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, 22 + 65535);
  std::vector<unsigned char> tail(tailSize);
  if (tailSize < 22 || !ReadAt(fileSize - tailSize, tail.data(), tail.size())) return false;
  // Searches backwards from the last offset where a full 22-byte record fits. The start is one
  // higher because the loop decrements first: a 100-byte tail starts at 79 and tests 78 first,
  // then down to and including 0.
  std::size_t end = tailSize - 22 + 1;
  do {
    --end;
  } while (end > 0 && U32(&tail[end]) != kEndRecord);
  if (U32(&tail[end]) != kEndRecord) return false;
  std::uint64_t count = U16(&tail[end + 10]);
  std::uint64_t directorySize = U32(&tail[end + 12]);
  std::uint64_t directoryOffset = U32(&tail[end + 16]);
  const std::uint64_t endOffset = fileSize - tailSize + end;
  // A field filled with ones says that the real value is in the ZIP64 end record, whose offset
  // stands in a 20-byte locator right before this record. Without a locator the values are taken
  // as they are.
  if (endOffset >= 20 && (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)) {
    unsigned char locator[20];
    if (ReadAt(endOffset - 20, locator, sizeof locator) && U32(locator) == kZip64Locator) {
      unsigned char record[56];
      if (!ReadAt(U64(locator + 8), record, sizeof record) || U32(record) != kZip64EndRecord) return false;
      count = U64(record + 32);
      directorySize = U64(record + 40);
      directoryOffset = U64(record + 48);
    }
  }
  // Checked before memory is set aside for them. The subtraction cannot wrap, as the offset is
  // tested first. A record takes at least 46 bytes, so a directory of 460 bytes passes with a
  // count of at most 11.
  if (directoryOffset > fileSize || directorySize > fileSize - directoryOffset ||
      count > directorySize / 46 + 1)
    return false;
  std::vector<unsigned char> directory(directorySize);
  if (!ReadAt(directoryOffset, directory.data(), directory.size())) return false;
  entries_.reserve(count);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // `at` never exceeds directorySize, because each record's full length is checked before it is
    // added, so this subtraction cannot wrap.
    if (directorySize - at < 46 || U32(&directory[at]) != kCentralRecord) return false;
    const unsigned char* r = &directory[at];
    ZipDataLocation entry;
    entry.flags = U16(r + 8);
    entry.method = U16(r + 10);
    entry.crc = U32(r + 16);
    entry.compressedSize = U32(r + 20);
    entry.size = U32(r + 24);
    const std::size_t nameLength = U16(r + 28);
    const std::size_t extraLength = U16(r + 30);
    const std::size_t commentLength = U16(r + 32);
    entry.headerOffset = U32(r + 42);
    if (directorySize - at - 46 < nameLength + extraLength + commentLength) return false;
    entry.name.assign(reinterpret_cast<const char*>(r + 46), nameLength);
    // ZIP64 sizes and offset, present for each field that says 0xFFFFFFFF.
    const unsigned char* extra = r + 46 + nameLength;
    // Each extra block is a 2-byte id, a 2-byte length and that many bytes. A block running past
    // the end stops the walk but does not reject the archive.
    for (std::size_t e = 0; e + 4 <= extraLength;) {
      const std::uint16_t id = U16(extra + e);
      const std::size_t length = U16(extra + e + 2);
      if (e + 4 + length > extraLength) break;
      if (id == kZip64Extra) {
        const unsigned char* field = extra + e + 4;
        std::size_t left = length;
        auto take = [&](std::uint64_t* value) {
          if (*value != 0xFFFFFFFF) return;
          if (left < 8) return;
          *value = U64(field);
          field += 8;
          left -= 8;
        };
        // The order of these calls is the order of the fields in the block, and absent fields
        // leave no gap. If only the offset is 0xFFFFFFFF, the first two calls consume nothing and
        // the third takes the first 8 bytes.
        take(&entry.size);
        take(&entry.compressedSize);
        take(&entry.headerOffset);
      }
      e += 4 + length;
    }
    entries_.push_back(std::move(entry));
    at += 46 + nameLength + extraLength + commentLength;
  }
  return true;
}

// A precondition for Read, which takes every method other than stored for deflate.
bool ZipDataReader::Readable(const ZipDataLocation& entry) {
  return !(entry.flags & kEncrypted) && (entry.method == kStored || entry.method == kDeflated);
}

// Uses the name and extra lengths of the local header, since they may differ from those in the
// central directory. A header at 1000 with an 8-byte name and 4 extra bytes puts the data at 1042.
bool ZipDataReader::DataOffset(const ZipDataLocation& entry, std::uint64_t* offset, std::string* why) const {
  unsigned char header[30];
  if (entry.headerOffset > fileSize_ || !ReadAt(entry.headerOffset, header, sizeof header) ||
      U32(header) != kLocalHeader) {
    *why = kEarlyEnd;
    return false;
  }
  *offset = entry.headerOffset + 30 + U16(header + 26) + U16(header + 28);
  // The whole compressed range must lie within the file: InflateInto hands it to libdeflate
  // straight from the mapping.
  if (*offset > fileSize_ || entry.compressedSize > fileSize_ - *offset) {
    *why = kEarlyEnd;
    return false;
  }
  return true;
}

// When the sink returns false, Read stops and returns false with `why` still empty, which tells a
// stop by the sink from a fault in the archive.
bool ZipDataReader::Read(std::size_t index, ZipReadBuffers& buffers,
                         const std::function<bool(const char*, std::size_t)>& sink, std::string* why,
                         std::uint64_t from, std::uint64_t length, std::uint32_t* crcOut) const {
  why->clear();
  const ZipDataLocation& entry = entries_.at(index);
  std::uint64_t offset = 0;
  if (!DataOffset(entry, &offset, why)) return false;
  // The recorded CRC covers the entire entry, so only a whole read can be compared with it.
  const bool whole = from == 0 && length >= entry.size;
  std::uint32_t crc = 0;

  if (entry.method == kStored) {
    if (entry.compressedSize != entry.size) {
      *why = entry.compressedSize > entry.size ? kTooMuch : kTooLittle;
      return false;
    }
    // A start beyond the end becomes an empty range, which succeeds without calling the sink.
    if (from > entry.size) from = entry.size;
    std::uint64_t left = std::min(length, entry.size - from);
    offset += from;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffers.in.size()));
      if (!ReadAt(offset, buffers.in.data(), n)) {
        *why = kEarlyEnd;
        return false;
      }
      crc = libdeflate_crc32(crc, buffers.in.data(), n);
      if (!sink(reinterpret_cast<const char*>(buffers.in.data()), n)) return false;
      offset += n;
      left -= n;
    }
    // For a partial read this is the CRC of that part alone, and no comparison follows.
    if (crcOut) *crcOut = static_cast<std::uint32_t>(crc);
    if (whole && crc != entry.crc) {
      *why = kCrcError;
      return false;
    }
    return true;
  }

  // A deflate stream can only be decoded from its beginning, so partial reads are refused here.
  if (!whole) {
    *why = kBadData;
    return false;
  }
  // On this path the sink sees nothing until size and CRC have been verified. The streamed path
  // below learns of a bad CRC only after the sink has had the data.
  if (entry.size <= kWholeInMemory && CanInflateWhole(index)) {
    // The buffer grows but never shrinks, so later entries can reuse it.
    buffers.whole.resize(std::max<std::size_t>(buffers.whole.size(), static_cast<std::size_t>(entry.size)));
    if (!InflateInto(index, buffers, buffers.whole.data(), why)) return false;
    if (crcOut) *crcOut = entry.crc;
    for (std::size_t at = 0; at < entry.size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - at, kBlock));
      if (!sink(reinterpret_cast<const char*>(buffers.whole.data() + at), n)) return false;
      at += n;
    }
    return true;
  }
  z_stream z{};
  // Negative window bits select raw deflate, as ZIP stores it, without zlib's header and trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    *why = kBadData;
    return false;
  }
  // Releases zlib's state on every return below; it is declared only after the initialisation has
  // succeeded.
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&z};
  std::uint64_t inLeft = entry.compressedSize;
  std::uint64_t produced = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    // Refills only once zlib has used up its input; a full output buffer can end a round with
    // input left over.
    if (z.avail_in == 0) {
      if (inLeft == 0) {
        *why = kEarlyEnd;
        return false;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(inLeft, buffers.in.size()));
      if (!ReadAt(offset, buffers.in.data(), n)) {
        *why = kEarlyEnd;
        return false;
      }
      offset += n;
      inLeft -= n;
      z.next_in = buffers.in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = buffers.out.data();
    z.avail_out = static_cast<uInt>(buffers.out.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      *why = kBadData;
      return false;
    }
    const std::size_t n = buffers.out.size() - z.avail_out;
    // Tested before the sink is called, so it never receives more than entry.size bytes, and
    // `produced` never passes that size.
    if (n > entry.size - produced) {
      *why = kTooMuch;
      return false;
    }
    produced += n;
    crc = libdeflate_crc32(crc, buffers.out.data(), n);
    if (n > 0 && !sink(reinterpret_cast<const char*>(buffers.out.data()), n)) return false;
  }
  if (produced != entry.size) {
    *why = kTooLittle;
    return false;
  }
  if (crcOut) *crcOut = static_cast<std::uint32_t>(crc);
  if (crc != entry.crc) {
    *why = kCrcError;
    return false;
  }
  return true;
}

// libdeflate needs the complete input in memory at once, hence the mapping. Size is not considered
// here; Read applies its own limit.
bool ZipDataReader::CanInflateWhole(std::size_t index) const {
  const ZipDataLocation& entry = entries_.at(index);
  return map_ && entry.method == kDeflated && !(entry.flags & kEncrypted);
}

// `out` must have room for entry.size bytes. After a failure its contents are not to be used.
bool ZipDataReader::InflateInto(std::size_t index, ZipReadBuffers& buffers, unsigned char* out,
                                std::string* why) const {
  why->clear();
  const ZipDataLocation& entry = entries_.at(index);
  std::uint64_t offset = 0;
  if (!map_ || !buffers.decompressor || !DataOffset(entry, &offset, why)) {
    // DataOffset gives its own reason; the two tests before it leave `why` empty.
    if (why->empty()) *why = kBadData;
    return false;
  }
  std::size_t produced = 0;
  const libdeflate_result result = libdeflate_deflate_decompress(
      buffers.decompressor, map_ + offset, static_cast<std::size_t>(entry.compressedSize), out,
      static_cast<std::size_t>(entry.size), &produced);
  // The output limit is the recorded size, so an entry that holds more shows up as lack of space.
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
    *why = kTooMuch;
    return false;
  }
  if (result != LIBDEFLATE_SUCCESS) {
    *why = kBadData;
    return false;
  }
  // Because the call is given `produced`, libdeflate reports a short result as success, and this
  // test catches it.
  if (produced != entry.size) {
    *why = kTooLittle;
    return false;
  }
  if (libdeflate_crc32(0, out, produced) != entry.crc) {
    *why = kCrcError;
    return false;
  }
  return true;
}

}  // namespace cv
