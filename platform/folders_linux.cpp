#include "platform/folders.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace cv::platform {

std::filesystem::path LocalAppData() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    return std::filesystem::path(dataHome);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return {};
}

std::filesystem::path UserHomeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  std::filesystem::path path(home);
  if (path.relative_path().empty()) return {};  // "/" (or "//"): not one user's own
  return path;
}

std::filesystem::path ProgramFolder() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      return {};
    }
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    // The link may have been cut short: try again with more room.
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path();
}

std::filesystem::path UserRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  struct stat info {};
  if (::lstat(runtime, &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return {};
  return std::filesystem::path(runtime);
}

std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent, const std::string& prefix,
                                        std::string* error) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700 and fails rather than reuse a
  // name that exists, link or not.
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int code = errno;
    if (error)
      *error = "could not create a private folder in " + parent.string() + ": " + std::strerror(code);
    return {};
  }
  return std::filesystem::path(pattern);
}

std::FILE* OpenFileForWriting(const std::filesystem::path& path, bool createNew) {
  // O_NONBLOCK only keeps a named pipe without a reader from blocking the
  // open; it is cleared again before anything is written.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  flags |= createNew ? O_EXCL : O_TRUNC;
  const int fd = ::open(path.c_str(), flags, createNew ? 0600 : 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  int code = 0;
  if (::fstat(fd, &info) != 0) {
    code = errno;
  } else if (!S_ISREG(info.st_mode)) {
    code = EINVAL;
  } else {
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) code = errno;
  }
  if (code != 0) {
    ::close(fd);
    errno = code;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int code = errno;
    ::close(fd);
    errno = code;
  }
  return file;
}

}  // namespace cv::platform
