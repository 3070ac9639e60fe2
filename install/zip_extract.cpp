#include "install/zip_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/disk_space.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

constexpr int kWriteTries = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(350);
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr size_t kMaxLinkText = 4096;

// True when `path` (lexically normal) is `root` or lies below it.
bool IsInside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) {
      // A trailing empty element (root written with a final separator)
      // matches anything.
      return r->empty() && std::next(r) == root.end();
    }
  }
  return true;
}

// The physical location a path would have: links among its existing leading
// parts are followed, the rest is taken as written.
std::optional<fs::path> Physical(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return real.lexically_normal();
}

// Whether a link whose text is `text`, placed in the real folder `parent`,
// stays inside `root` whatever the links it passes through: the text must be
// relative, and ".." steps may only lead it (after them it goes downwards only,
// and every link met downwards was itself checked this way).
bool LinkStaysInside(const fs::path& root, const fs::path& parent, const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  fs::path t(text);
  if (t.is_absolute() || t.has_root_name() || t.has_root_directory()) return false;
  fs::path at = parent;
  bool descending = false;
  for (const fs::path& part : t) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descending) return false;
      at = at.parent_path();
    } else {
      descending = true;
      at /= part;
    }
  }
  return IsInside(root, at.lexically_normal());
}

enum class WriteResult { kWritten, kFailed, kUnsafe };

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

class Extractor {
 public:
  Extractor(zip_t* zip, fs::path root) : zip_(zip), root_(std::move(root)), buffer_(kCopyBuffer) {}

  // Writes one file entry. On failure `why_` says what went wrong.
  WriteResult WriteFile(zip_uint64_t index, const fs::path& target, std::optional<mode_t> mode,
                        std::optional<time_t> mtime) {
    why_.clear();
    ZipFile file(zip_fopen_index(zip_, index, 0));
    if (!file) {
      why_ = zip_error_strerror(zip_get_error(zip_));
      return WriteResult::kFailed;
    }
    // An existing link at the target is replaced, never written through.
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(target.c_str());
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      why_ = strerror(errno);
      return WriteResult::kFailed;
    }
    bool ok = true;
    // libzip checks the CRC only when reading reaches the end of the data, so
    // the read goes on until it reports the end (0) or a failure (-1).
    while (true) {
      zip_int64_t n = zip_fread(file.get(), buffer_.data(), buffer_.size());
      if (n < 0) {
        why_ = zip_file_strerror(file.get());
        ok = false;
        break;
      }
      if (n == 0) break;
      if (!WriteAll(fd, buffer_.data(), static_cast<size_t>(n))) {
        why_ = strerror(errno);
        ok = false;
        break;
      }
    }
    if (ok && mode) fchmod(fd, *mode);
    if (ok && mtime) {
      timespec times[2] = {{0, UTIME_NOW}, {*mtime, 0}};
      futimens(fd, times);
    }
    if (close(fd) != 0 && ok) {
      why_ = strerror(errno);
      ok = false;
    }
    return ok ? WriteResult::kWritten : WriteResult::kFailed;
  }

  // Creates one symbolic-link entry, whose data is the link's text.
  WriteResult WriteLink(zip_uint64_t index, const fs::path& target, const fs::path& realParent,
                        std::optional<time_t> mtime) {
    why_.clear();
    ZipFile file(zip_fopen_index(zip_, index, 0));
    if (!file) {
      why_ = zip_error_strerror(zip_get_error(zip_));
      return WriteResult::kFailed;
    }
    std::string text;
    while (true) {
      zip_int64_t n = zip_fread(file.get(), buffer_.data(), buffer_.size());
      if (n < 0) {
        why_ = zip_file_strerror(file.get());
        return WriteResult::kFailed;
      }
      if (n == 0) break;
      text.append(buffer_.data(), static_cast<size_t>(n));
      if (text.size() > kMaxLinkText) return WriteResult::kUnsafe;
    }
    if (!LinkStaysInside(root_, realParent, text)) return WriteResult::kUnsafe;
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(target.c_str());
    if (symlink(text.c_str(), target.c_str()) != 0) {
      why_ = strerror(errno);
      return WriteResult::kFailed;
    }
    if (mtime) {
      timespec times[2] = {{0, UTIME_NOW}, {*mtime, 0}};
      utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return WriteResult::kWritten;
  }

  // Whether the folder that is to hold an entry lies physically inside the
  // root once the links already on disk are followed. Remembers the last
  // folder checked, since entries come grouped by folder; creating a link
  // forgets it.
  std::optional<fs::path> CheckedParent(const fs::path& parent) {
    if (!lastParent_.empty() && parent == lastParent_) return lastRealParent_;
    auto real = Physical(parent);
    if (!real || !IsInside(root_, *real)) return std::nullopt;
    lastParent_ = parent;
    lastRealParent_ = *real;
    return real;
  }

  void ForgetCheckedParent() { lastParent_.clear(); }

  const std::string& why() const { return why_; }

 private:
  static bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  zip_t* zip_;
  fs::path root_;
  std::vector<char> buffer_;
  std::string why_;
  fs::path lastParent_;
  fs::path lastRealParent_;
};

std::string OutsideText(const std::string& name) {
  return "the archive entry " + name + " leads outside the game folder, so the archive was not unpacked further";
}

}  // namespace

std::optional<fs::path> ZipEntryTarget(const fs::path& root, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  fs::path rel(name);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  // A drive form ("C:...") names another volume where archives come from;
  // such a name is never a file of the game.
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  fs::path joined = (root / rel).lexically_normal();
  if (!IsInside(root, joined)) return std::nullopt;
  return joined;
}

bool ExtractZip(const std::string& archive, const std::string& destination, std::string* error) {
  if (error) error->clear();
  int openError = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &openError);
  if (!zip) {
    if (error) *error = "the downloaded archive could not be opened; it may be incomplete";
    return false;
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> closer(zip, [](zip_t* z) { zip_discard(z); });

  std::error_code ec;
  fs::create_directories(destination, ec);
  // Every check compares physical locations, so a games folder reached
  // through a link still works.
  fs::path root = Physical(fs::absolute(fs::path(destination), ec)).value_or(fs::path(destination).lexically_normal());
  fs::path shownRoot = fs::path(destination);

  zip_int64_t count = zip_get_num_entries(zip, 0);
  Extractor extractor(zip, root);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) {
      if (error) *error = "the archive's contents could not be read at entry " + std::to_string(i);
      return false;
    }
    const std::string name = st.name;
    const bool isFolder = !name.empty() && name.back() == '/';

    std::optional<mode_t> mode;
    bool isLink = false;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      auto unixMode = static_cast<mode_t>(attributes >> 16);
      isLink = !isFolder && S_ISLNK(unixMode);
      // Set-id and sticky bits are not restored; the owner always keeps the
      // right to read and replace the file, so the next update can overwrite
      // it.
      if ((unixMode & 0777) != 0) mode = (unixMode & 0777) | (isFolder ? 0700 : 0600);
    }
    std::optional<time_t> mtime;
    if (st.valid & ZIP_STAT_MTIME) mtime = st.mtime;

    auto target = ZipEntryTarget(root, name);
    if (!target) {
      if (error) *error = OutsideText(name);
      return false;
    }

    if (isFolder) {
      auto real = Physical(*target);
      if (!real || !IsInside(root, *real)) {
        if (error) *error = OutsideText(name);
        return false;
      }
      fs::create_directories(*target, ec);
      if (mode) chmod(target->c_str(), *mode);
      continue;
    }

    auto realParent = extractor.CheckedParent(target->parent_path());
    if (!realParent) {
      if (error) *error = OutsideText(name);
      return false;
    }
    fs::create_directories(target->parent_path(), ec);

    WriteResult result = WriteResult::kFailed;
    for (int attempt = 0; attempt < kWriteTries; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
      result = isLink ? extractor.WriteLink(index, *target, *realParent, mtime)
                      : extractor.WriteFile(index, *target, mode, mtime);
      if (result != WriteResult::kFailed) break;
    }
    if (isLink) extractor.ForgetCheckedParent();
    if (result == WriteResult::kUnsafe) {
      if (error) *error = OutsideText(name);
      return false;
    }
    if (result == WriteResult::kFailed) {
      if (error) {
        std::string text = "could not write " + name;
        if (!extractor.why().empty()) text += " (" + extractor.why() + ")";
        text += "\n  to: " + (shownRoot / fs::path(name)).lexically_normal().string();
        text += "\n  free space there: " + FormatSize(platform::AvailableDiskSpace(destination).value_or(0));
        text += "\n  that file needs: " + FormatSize((st.valid & ZIP_STAT_SIZE) ? st.size : 0);
        text += "\n  If the game is running, close it and try again.";
        *error = std::move(text);
      }
      return false;
    }
  }
  return true;
}

std::string FormatSize(std::uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value *= 0.0009765625;
    ++unit;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  return buffer;
}

}  // namespace cv
