// The positioned ZIP reader on arbitrary archive bytes: reading the central
// directory and every entry's data must end with data or a reason, never a
// crash, a read outside the file or more bytes than an entry declares.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/zip_data_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t at = 0; at < size;) {
    ssize_t n = write(fd, data + at, size - at);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    at += static_cast<std::size_t>(n);
  }
  cv::ZipDataReader reader;
  if (reader.Open("/proc/self/fd/" + std::to_string(fd))) {
    cv::ZipReadBuffers buffers;
    for (std::size_t i = 0; i < reader.entries().size() && i < 64; ++i) {
      std::uint64_t total = 0;
      std::string why;
      bool ok = reader.Read(
          i, buffers,
          [&](const char*, std::size_t n) {
            total += n;
            return true;
          },
          &why);
      if (total > reader.entries()[i].size || (ok && total != reader.entries()[i].size) ||
          (!ok && why.empty())) {
        std::fprintf(stderr, "zip_data_reader: entry %zu passed %llu bytes of %llu declared\n", i,
                     static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(reader.entries()[i].size));
        std::abort();
      }
    }
  }
  close(fd);
  return 0;
}
