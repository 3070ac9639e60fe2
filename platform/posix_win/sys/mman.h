#pragma once

// Memory-mapped file reads for the Windows build of archive extraction, on
// CreateFileMapping/MapViewOfFile. Only read-only mappings of a whole file
// from its start are offered; any other request fails (MAP_FAILED), which the
// callers answer with plain reads and writes.

#include <windows.h>

#include <errno.h>
#include <io.h>
#include <stddef.h>

#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_FAILED (reinterpret_cast<void*>(-1))

inline void* mmap(void* address, size_t length, int protection, int flags, int fd, long long offset) {
  if (address != nullptr || protection != PROT_READ || flags != MAP_PRIVATE || offset != 0 || length == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return MAP_FAILED;
  }
  const HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    errno = EACCES;
    return MAP_FAILED;
  }
  // The view keeps the mapping alive on its own.
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
  ::CloseHandle(mapping);
  if (view == nullptr) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return view;
}

inline int munmap(void* address, size_t) { return ::UnmapViewOfFile(address) ? 0 : -1; }
