#pragma once

// The POSIX file calls that archive extraction writes files with, on the
// Windows C runtime, for paths that are wide on Windows. The Windows build
// includes this ahead of that code only. What Windows lacks is mapped to its
// nearest safe form:
// - there are no symbolic links to follow or make: S_ISLNK never holds,
//   O_NOFOLLOW asks nothing more, and making a link fails (EPERM), so an
//   archive that holds one fails to install instead of being half written;
// - there are no permission bits beyond read-only, and the owner must keep
//   the right to replace files: fchmod and chmod leave files as they are;
// - a file's modification time is set through _futime64;
// - positioned reads (pread) go through ReadFile at an offset, which does
//   not disturb other threads reading the same descriptor elsewhere.
// The build defines _FILE_OFFSET_BITS=64 with it, so sizes past 2 GiB read
// right.

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <time.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef S_IFLNK
#define S_IFLNK 0120000  // the POSIX value, as archives record it
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif
#ifndef UTIME_NOW
#define UTIME_NOW ((1L << 30) - 1L)
#endif
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW 0x100
#endif

inline int open(const wchar_t* path, int flags, int mode) {
  return ::_wopen(path, flags | _O_BINARY, mode & (_S_IREAD | _S_IWRITE));
}
inline int lstat(const wchar_t* path, struct stat* st) { return ::_wstat64(path, st); }
inline int stat(const wchar_t* path, struct stat* st) { return ::_wstat64(path, st); }
inline int lstat(const char* path, struct stat* st) { return ::stat(path, st); }
inline int unlink(const wchar_t* path) { return ::_wunlink(path); }
inline int chmod(const wchar_t*, unsigned) { return 0; }
inline int fchmod(int, unsigned) { return 0; }
inline int symlink(const char*, const wchar_t*) {
  errno = EPERM;
  return -1;
}

inline int futimens(int fd, const struct timespec times[2]) {
  __utimbuf64 t{};
  t.actime = ::_time64(nullptr);
  t.modtime = times[1].tv_sec;
  return ::_futime64(fd, &t);
}
inline int utimensat(int, const wchar_t*, const struct timespec*, int) { return 0; }

inline ssize_t pread(int fd, void* buffer, size_t count, long long offset) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || offset < 0) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
  DWORD n = 0;
  const DWORD want = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
  if (!::ReadFile(h, buffer, want, &n, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

// No preallocation: the callers then write the file piece by piece.
inline int fallocate(int, int, long long, long long) {
  errno = EOPNOTSUPP;
  return -1;
}
