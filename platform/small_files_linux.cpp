/*
 * Reads a small regular file into memory under a size limit, and replaces one through a temporary
 * file in the same folder. A read checks the opened descriptor and then hands ReadWithinLimit a
 * callback that reads from it. A replacement depends on its order: write, fsync, close, rename,
 * then fsync of the folder. If a step up to the rename fails, the temporary file is unlinked and
 * the old content stays under the name.
 */
#include "platform/small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/small_file_read.h"

namespace cv::platform {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a delayed write
  // error shows up here).
  bool Close() {
    const int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same number again, which
    // another open may have reused by then.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// write may accept only part of the bytes, so the view shrinks by that amount until it is empty.
// On failure errno is left for the caller's message.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

SmallFileRead ReadSmallFile(const std::filesystem::path& path, std::size_t maxBytes, LinkRule links) {
  SmallFileRead result;
  // Non-blocking so that opening a FIFO returns at once; for regular files
  // the flag changes nothing.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == LinkRule::kRefuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      result.status = SmallFileStatus::kMissing;
    } else if (err == ELOOP && links == LinkRule::kRefuse) {
      // O_NOFOLLOW makes open fail with ELOOP when the last path component is a link. Under
      // kFollow the same error means too many links, and counts as kUnreadable.
      result.status = SmallFileStatus::kLink;
    } else {
      result.status = SmallFileStatus::kUnreadable;
      result.error = ErrnoText(err);
    }
    return result;
  }
  struct stat st {};
  // fstat examines the file already open, so the checks apply to the very file that is read, even
  // if the path is renamed meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    result.error = ErrnoText(errno);
    return result;
  }
  if (S_ISDIR(st.st_mode)) {
    result.status = SmallFileStatus::kFolder;
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.status = SmallFileStatus::kNotRegularFile;
    return result;
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    result.status = SmallFileStatus::kTooLarge;
    return result;
  }
  ReadWithinLimit(
      static_cast<std::uint64_t>(st.st_size), maxBytes,
      [&](char* into, std::size_t count, std::string* error) -> long long {
        for (;;) {
          const ssize_t n = ::read(fd.get(), into, count);
          if (n >= 0) return n;
          if (errno != EINTR) {
            *error = ErrnoText(errno);
            return -1;
          }
        }
      },
      result);
  return result;
}

bool ReplaceSmallFile(const std::filesystem::path& path, std::string_view content, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = path.string() + " " + text;
    return false;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("is a link, which is left alone");
    if (S_ISDIR(st.st_mode)) return fail("is a folder");
  } else if (errno != ENOENT) {
    return fail("could not be examined (" + ErrnoText(errno) + ")");
  }

  // rename cannot cross file systems, so the temporary file goes beside the target. A bare name
  // such as "a.txt" has an empty parent, hence ".".
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // mkostemp creates the file new (O_EXCL), with mode 0600.
  std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail("could not be written (" + ErrnoText(errno) + ")");
  const std::string temporary(pattern.data());
  auto discard = [&](const std::string& text) {
    // Saved first, because close and unlink may change errno before the message is built.
    const int err = errno;
    fd.Close();
    ::unlink(temporary.c_str());
    return fail(text + " (" + ErrnoText(err) + ")");
  };
  if (!WriteAll(fd.get(), content)) return discard("could not be written");
  // The data must reach the disk before the rename, or a crash could leave the name pointing at
  // incomplete content.
  if (::fsync(fd.get()) != 0) return discard("could not be written");
  if (!fd.Close()) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail("could not be written (" + ErrnoText(err) + ")");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return fail("could not be replaced (" + ErrnoText(err) + ")");
  }
  // Makes the rename itself durable; the content is already on disk.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

}  // namespace cv::platform
