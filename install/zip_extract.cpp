#include "install/zip_extract.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/zip_data_reader.h"
#include "platform/disk_space.h"
#include "platform/file_access.h"
#include "platform/path_text.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

constexpr int kWriteTries = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(350);
constexpr size_t kCopyBuffer = 1024 * 1024;
constexpr size_t kMaxLinkText = 4096;
// Deflated entries above this size are inflated straight into the file.
constexpr std::uint64_t kStreamAbove = 8 * 1024 * 1024;
constexpr std::uint64_t kBlock = 4096;
// The MS-DOS folder attribute, in the low byte of an entry's external
// attributes whatever system wrote the archive.
constexpr zip_uint32_t kDosFolderAttribute = 0x10;
// The Unix file types in the high half of those attributes.
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixRegular = 0100000;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kUnixLink = 0120000;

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

// `p` without a trailing separator, for comparing folder names.
std::string WithoutTrailingSeparator(const fs::path& p) {
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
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
// and every link made from the archive was itself checked this way). Links
// already on disk are followed too, since they were not.
bool LinkStaysInside(const fs::path& root, const fs::path& parent, const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  const fs::path t = platform::PathFromText(text);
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
  if (!IsInside(root, at.lexically_normal())) return false;
  auto real = Physical(parent / t);
  return real && IsInside(root, *real);
}

// The process's file-creation mask, read without changing it (changing it
// would race with other threads creating files).
unsigned ProcessUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 022;
}

enum class EntryKind { kFolder, kFile, kLink };

// One entry as the extraction will write it, settled before anything is.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string name;  // as stored in the archive
  fs::path target;   // lexically normal, below the root
  EntryKind kind = EntryKind::kFile;
  std::optional<unsigned> mode;
  std::optional<time_t> mtime;
  std::uint64_t size = 0;   // declared uncompressed size
  bool superseded = false;  // a later entry writes the same path
};

enum class WriteResult { kWritten, kFailed, kUnsafe, kCancelled };

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

// Reads a link entry's text (its data). Fails for data longer than any link.
bool ReadLinkText(zip_t* zip, zip_uint64_t index, std::string* text, std::string* why) {
  text->clear();
  ZipFile file(zip_fopen_index(zip, index, 0));
  if (!file) {
    *why = zip_error_strerror(zip_get_error(zip));
    return false;
  }
  char buffer[1024];
  while (true) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      *why = zip_file_strerror(file.get());
      return false;
    }
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > kMaxLinkText) {
      *why = "the link text is too long";
      return false;
    }
  }
}

// Passes an entry's data to a sink; false with `why` set when the data is
// bad, false with `why` empty when the sink refused.
using EntrySource =
    std::function<bool(const std::function<bool(const char*, size_t)>& sink, std::string* why)>;

// Writes an entry's data straight into the open, empty file by other means
// than a stream: true or false when it did (with `why` set on failure),
// nothing when it could not, and the stream is used instead.
using DirectSource = std::function<std::optional<bool>(platform::FileHandle& file, std::string* why)>;

// Writes one file entry in place. `firstFailure` is looked at between blocks;
// a file that is not finished (failed or stopped) is cut back to nothing, so
// it never passes for a complete one.
WriteResult WriteFileEntry(const PlannedEntry& entry, const EntrySource& source, const DirectSource& direct,
                           const std::atomic<size_t>& firstFailure, size_t position, std::string* why) {
  why->clear();
  // An existing link at the target is replaced, never written through; a
  // FIFO or device opened by mistake must not block or be written to.
  if (platform::InspectPath(entry.target, platform::FollowLinks::kNo).kind == platform::FileKind::kLink)
    platform::RemoveFile(entry.target, nullptr);
  platform::FileHandle file =
      platform::OpenForWriting(entry.target, platform::CreateRule::kOpenOrCreate, why);
  if (!file.is_open()) return WriteResult::kFailed;
  WriteResult result = WriteResult::kWritten;
  if (!file.SetLength(0, why)) result = WriteResult::kFailed;
  std::optional<bool> done;
  if (result == WriteResult::kWritten && direct) done = direct(file, why);
  if (done && !*done) result = WriteResult::kFailed;
  if (result == WriteResult::kWritten && !done) {
    bool stopped = false;
    std::uint64_t written = 0;
    const auto sink = [&](const char* data, size_t size) {
      if (firstFailure.load(std::memory_order_relaxed) < position) {
        stopped = true;
        return false;
      }
      if (!file.WriteAt(data, size, written, why)) return false;
      written += size;
      return true;
    };
    std::string sourceWhy;
    if (!source(sink, &sourceWhy)) {
      if (!sourceWhy.empty()) *why = sourceWhy;
      result = stopped ? WriteResult::kCancelled : WriteResult::kFailed;
    }
  }
  if (result == WriteResult::kWritten) {
    if (entry.mode) file.SetMode(*entry.mode);
    if (entry.mtime) file.SetModifiedTime(*entry.mtime);
  } else if (!file.SetLength(0, nullptr)) {
    // Nothing more can be done; the failure is reported anyway.
  }
  // A failure to close (a delayed write error) fails a written file only;
  // the first reason stays for one that failed already.
  if (!file.Close(result == WriteResult::kWritten ? why : nullptr)) result = WriteResult::kFailed;
  return result;
}

// Reads an entry through libzip: the one way for compression methods and
// encryption the positioned reader does not handle. libzip also does not hold
// an entry to its declared size; that is done here.
bool ReadWithLibzip(zip_t* zip, const PlannedEntry& entry,
                    const std::function<bool(const char*, size_t)>& sink, std::string* why) {
  ZipFile file(zip_fopen_index(zip, entry.index, 0));
  if (!file) {
    *why = zip_error_strerror(zip_get_error(zip));
    return false;
  }
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t total = 0;
  // The CRC is checked only when reading reaches the end of the data, so the
  // read goes on until it reports the end (0) or a failure (-1).
  while (true) {
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      *why = zip_file_strerror(file.get());
      return false;
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > entry.size - total) {
      *why = "the entry holds more data than the archive says";
      return false;
    }
    total += static_cast<std::uint64_t>(n);
    if (!sink(buffer.data(), static_cast<size_t>(n))) return false;
  }
  if (total != entry.size) {
    *why = "the entry holds less data than the archive says";
    return false;
  }
  return true;
}

// Creates one symbolic-link entry, whose data is the link's text, after
// checking where it points with the links now on disk.
WriteResult WriteLinkEntry(zip_t* zip, const PlannedEntry& entry, const fs::path& root, std::string* why) {
  why->clear();
  auto realParent = Physical(entry.target.parent_path());
  if (!realParent || !IsInside(root, *realParent)) return WriteResult::kUnsafe;
  std::string text;
  if (!ReadLinkText(zip, entry.index, &text, why)) return WriteResult::kFailed;
  if (!LinkStaysInside(root, *realParent, text)) return WriteResult::kUnsafe;
  const platform::FileKind onDisk = platform::InspectPath(entry.target, platform::FollowLinks::kNo).kind;
  if (onDisk != platform::FileKind::kMissing && onDisk != platform::FileKind::kFolder)
    platform::RemoveFile(entry.target, nullptr);
  if (!platform::MakeLink(text, entry.target, entry.mtime, why)) return WriteResult::kFailed;
  return WriteResult::kWritten;
}

std::string OutsideText(const std::string& name) {
  return "the archive entry " + name +
         " leads outside the game folder, so the archive was not unpacked further";
}

std::string OddEntryText(const std::string& name) {
  return "the archive entry " + name +
         " is neither a file, a folder nor a link, so the archive was not unpacked";
}

std::string OddTargetText(const std::string& name, const fs::path& target, bool folder) {
  return "the archive entry " + name + " would replace " + target.string() + ", which is not a " +
         (folder ? "folder" : "regular file") + ", so the archive was not unpacked";
}

// The six-part text for an entry that could not be written.
std::string WriteFailureText(const std::string& name, const std::string& why, const std::string& destination,
                             std::uint64_t size) {
  std::string text = "could not write " + name;
  if (!why.empty()) text += " (" + why + ")";
  const fs::path to = platform::PathFromText(destination) / platform::PathFromText(name);
  text += "\n  to: " + to.lexically_normal().string();
  text += "\n  free space there: " + FormatSize(platform::AvailableDiskSpace(destination).value_or(0));
  text += "\n  that file needs: " + FormatSize(size);
  text += "\n  If the game is running, close it and try again.";
  return text;
}

std::uint64_t RoundToBlocks(std::uint64_t bytes) {
  if (bytes > UINT64_MAX - kBlock) return UINT64_MAX;
  return (bytes + kBlock - 1) / kBlock * kBlock;
}

// Reads every entry's description and settles where and how it is written,
// refusing the archive (with `error` set) before anything is written when an
// entry is unsafe, odd, or the whole does not fit on the disk.
class Planner {
 public:
  Planner(zip_t* zip, fs::path root, std::string destination)
      : zip_(zip),
        root_(std::move(root)),
        destination_(std::move(destination)),
        umask_(ProcessUmask() | 022) {}

  bool Plan(std::vector<PlannedEntry>* plan, std::string* error) {
    const std::optional<std::uint64_t> freeSpace = platform::AvailableDiskSpace(destination_);
    std::uint64_t needed = 0;
    std::unordered_map<std::string, size_t> byTarget;
    zip_int64_t count = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      PlannedEntry entry;
      entry.index = static_cast<zip_uint64_t>(i);
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(zip_, entry.index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
          !st.name) {
        *error = "the archive's contents could not be read at entry " + std::to_string(i);
        return false;
      }
      entry.name = st.name;
      entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      if (st.valid & ZIP_STAT_MTIME) entry.mtime = st.mtime;
      if (!Describe(&entry)) {
        *error = OddEntryText(entry.name);
        return false;
      }

      auto target = ZipEntryTarget(root_, entry.name);
      if (!target) {
        *error = OutsideText(entry.name);
        return false;
      }
      entry.target = platform::PathFromText(WithoutTrailingSeparator(*target));
      if (entry.kind == EntryKind::kFolder &&
          entry.target == platform::PathFromText(WithoutTrailingSeparator(root_))) {
        plan->push_back(std::move(entry));  // the game folder itself ("./")
        continue;
      }
      auto realParent = CheckedParent(entry.target.parent_path());
      if (!realParent) {
        *error = OutsideText(entry.name);
        return false;
      }

      std::uint64_t replaced = 0;
      const platform::FileInfo onDisk = platform::InspectPath(entry.target, platform::FollowLinks::kNo);
      if (onDisk.kind != platform::FileKind::kMissing) {
        if (!TargetFits(entry, onDisk.kind)) {
          *error = OddTargetText(entry.name, entry.target, entry.kind == EntryKind::kFolder);
          return false;
        }
        if (onDisk.kind == platform::FileKind::kRegular) replaced = RoundToBlocks(onDisk.size);
      } else if (entry.kind == EntryKind::kFolder) {
        auto real = Physical(entry.target);
        if (!real || !IsInside(root_, *real)) {
          *error = OutsideText(entry.name);
          return false;
        }
      }

      if (entry.kind == EntryKind::kLink) {
        std::string text, why;
        if (entry.size > kMaxLinkText ||
            (ReadLinkText(zip_, entry.index, &text, &why) && !LinkStaysInside(root_, *realParent, text))) {
          *error = OutsideText(entry.name);
          return false;
        }
      }

      if (entry.kind == EntryKind::kFile) {
        std::uint64_t add = RoundToBlocks(entry.size);
        add = add > replaced ? add - replaced : 0;
        needed = needed > UINT64_MAX - add ? UINT64_MAX : needed + add;
        if (freeSpace && needed > *freeSpace) {
          *error = WriteFailureText(entry.name, strerror(ENOSPC), destination_, entry.size);
          return false;
        }
      }

      // The same path twice: the later entry is the one that stays, as it
      // would be written last one after the other.
      if (entry.kind != EntryKind::kFolder) {
        auto [at, inserted] = byTarget.emplace(entry.target.string(), plan->size());
        if (!inserted) {
          (*plan)[at->second].superseded = true;
          at->second = plan->size();
        }
      }
      plan->push_back(std::move(entry));
    }
    return true;
  }

 private:
  // Kind and permission bits from the entry's name and external attributes.
  // False for a kind that is not unpacked (FIFO, device, socket).
  bool Describe(PlannedEntry* entry) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    bool haveAttributes = zip_file_get_external_attributes(zip_, entry->index, 0, &opsys, &attributes) == 0;
    bool folder = !entry->name.empty() && entry->name.back() == '/';
    if (haveAttributes && (attributes & kDosFolderAttribute)) folder = true;
    entry->kind = folder ? EntryKind::kFolder : EntryKind::kFile;
    if (!haveAttributes || opsys != ZIP_OPSYS_UNIX) return true;
    const unsigned unixMode = attributes >> 16;
    switch (unixMode & kUnixTypeMask) {
      case 0:
      case kUnixRegular:
        break;
      case kUnixFolder:
        entry->kind = EntryKind::kFolder;
        break;
      case kUnixLink:
        if (!folder) entry->kind = EntryKind::kLink;
        break;
      default:
        if (!folder) return false;
    }
    // Set-id and sticky bits are not restored, nor write rights for others
    // than the owner whatever the creation mask says; the owner always keeps
    // the right to read and replace the file, so the next update can
    // overwrite it.
    if ((unixMode & 0777) != 0) {
      const unsigned mode = (unixMode & 0777) | (entry->kind == EntryKind::kFolder ? 0700 : 0600);
      entry->mode = mode & ~umask_;
    }
    return true;
  }

  // Whether what is on disk at the target may be replaced by the entry.
  bool TargetFits(const PlannedEntry& entry, platform::FileKind onDisk) const {
    using platform::FileKind;
    if (entry.kind != EntryKind::kFolder) return onDisk == FileKind::kRegular || onDisk == FileKind::kLink;
    if (onDisk == FileKind::kFolder) return true;
    if (onDisk != FileKind::kLink) return false;
    auto real = Physical(entry.target);
    return platform::InspectPath(entry.target, platform::FollowLinks::kYes).kind == FileKind::kFolder &&
           real && IsInside(root_, *real);
  }

  // Whether the folder that is to hold an entry lies physically inside the
  // root once the links already on disk are followed. Entries come grouped by
  // folder, so the answers are kept.
  std::optional<fs::path> CheckedParent(const fs::path& parent) {
    auto known = parents_.find(parent.string());
    if (known != parents_.end()) return known->second;
    auto real = Physical(parent);
    if (real && !IsInside(root_, *real)) real.reset();
    parents_.emplace(parent.string(), real);
    return real;
  }

  zip_t* zip_;
  fs::path root_;
  std::string destination_;
  unsigned umask_;
  std::unordered_map<std::string, std::optional<fs::path>> parents_;
};

// Writes the planned file entries on a pool of threads sized to the cores,
// all reading the archive through one descriptor by positioned reads. Entries
// are taken largest first so one big entry does not finish alone at the end.
// Once an entry has failed, the entries after it in archive order are not
// started (and those under way are stopped); those before it still run, so
// the failure reported is the first in archive order.
class ParallelWriter {
 public:
  // `zip` serves the few entries the positioned reader cannot read, one at a
  // time under `zipLock_`.
  ParallelWriter(const ZipDataReader& reader, zip_t* zip, const std::vector<PlannedEntry>& plan)
      : reader_(reader), zip_(zip), plan_(plan) {
    for (size_t i = 0; i < plan_.size(); ++i)
      if (plan_[i].kind == EntryKind::kFile && !plan_[i].superseded) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return plan_[a].size > plan_[b].size; });
    why_.resize(plan_.size());
  }

  // Returns the position in the plan of the first entry that failed, or
  // nothing when all were written. Every thread started here has ended when
  // it returns.
  std::optional<size_t> Run() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    size_t helpers = std::min<size_t>(cores, order_.size());
    helpers = helpers > 0 ? helpers - 1 : 0;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back([this] { Work(); });
    Work();
    for (std::thread& thread : threads) thread.join();
    size_t first = firstFailure_.load();
    if (first == kNone) return std::nullopt;
    return first;
  }

  const std::string& why(size_t position) const { return why_[position]; }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  void Work() {
    ZipReadBuffers buffers;
    while (true) {
      size_t next = next_.fetch_add(1);
      if (next >= order_.size()) return;
      size_t position = order_[next];
      if (firstFailure_.load() < position) continue;
      const PlannedEntry& entry = plan_[position];
      const ZipDataLocation& location = reader_.entries()[entry.index];
      const EntrySource source = [&](const std::function<bool(const char*, size_t)>& sink, std::string* why) {
        if (ZipDataReader::Readable(location)) return reader_.Read(entry.index, buffers, sink, why);
        std::lock_guard<std::mutex> lock(zipLock_);
        return ReadWithLibzip(zip_, entry, sink, why);
      };
      DirectSource direct;
      if (entry.size > kStreamAbove && reader_.CanInflateWhole(entry.index)) {
        direct = [&](platform::FileHandle& file, std::string* why) {
          return InflateIntoFile(file, entry, buffers, why);
        };
      }
      WriteResult result = WriteResult::kFailed;
      for (int attempt = 0; attempt < kWriteTries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
        if (firstFailure_.load() < position) {
          result = WriteResult::kCancelled;
          break;
        }
        result = WriteFileEntry(entry, source, direct, firstFailure_, position, &why_[position]);
        if (result != WriteResult::kFailed) break;
      }
      if (result == WriteResult::kFailed) {
        size_t seen = firstFailure_.load();
        while (position < seen && !firstFailure_.compare_exchange_weak(seen, position)) {
        }
      }
    }
  }

  // A large deflated entry is inflated in one piece straight into the file's
  // pages: the file is given its blocks first (so a full disk is a failure
  // here, not a fault when a page is touched), then mapped. Nothing when the
  // file system cannot do that.
  std::optional<bool> InflateIntoFile(platform::FileHandle& file, const PlannedEntry& entry,
                                      ZipReadBuffers& buffers, std::string* why) const {
    switch (platform::ReserveLength(file, entry.size, why)) {
      case platform::ReserveResult::kReserved:
        break;
      case platform::ReserveResult::kNoRoom:
        return false;
      case platform::ReserveResult::kUnsupported:
        return std::nullopt;
    }
    platform::FileView view = platform::MapForWriting(file, entry.size);
    if (!view.data()) return std::nullopt;
    return reader_.InflateInto(entry.index, buffers, view.data(), why);
  }

  const ZipDataReader& reader_;
  zip_t* zip_;
  std::mutex zipLock_;  // held while any thread reads through zip_
  const std::vector<PlannedEntry>& plan_;
  std::vector<size_t> order_;
  std::vector<std::string> why_;  // each slot written only by the thread that took its entry
  std::atomic<size_t> next_{0};
  std::atomic<size_t> firstFailure_{kNone};
};

}  // namespace

std::optional<fs::path> ZipEntryTarget(const fs::path& root, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  const fs::path rel = platform::PathFromText(name);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  // A drive form ("C:...") names another volume where archives come from;
  // such a name is never a file of the game.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  fs::path joined = (root / rel).lexically_normal();
  if (!IsInside(root, joined)) return std::nullopt;
  return joined;
}

bool ExtractZip(const std::string& archive, const std::string& destination, std::string* error) {
  if (error) error->clear();
  std::string ignored;
  std::string& text = error ? *error : ignored;
  int openError = 0;
  // The consistency check compares every entry's local header with the
  // central directory and refuses entries sharing their data, which is how
  // a small archive claims an enormous content.
  ZipArchive zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &openError));
  if (!zip) {
    text = "the downloaded archive could not be opened; it may be incomplete";
    return false;
  }

  std::error_code ec;
  const fs::path destinationPath = platform::PathFromText(destination);
  fs::create_directories(destinationPath, ec);
  // Every check compares physical locations, so a games folder reached
  // through a link still works.
  fs::path root = Physical(fs::absolute(destinationPath, ec)).value_or(destinationPath.lexically_normal());
  const std::string rootText = WithoutTrailingSeparator(root);

  std::vector<PlannedEntry> plan;
  if (!Planner(zip.get(), root, destination).Plan(&plan, &text)) return false;
  // The positioned reader must see the very entries libzip checked.
  ZipDataReader reader;
  bool sameEntries = reader.Open(archive) && reader.entries().size() == plan.size();
  for (size_t i = 0; sameEntries && i < plan.size(); ++i) {
    const ZipDataLocation& location = reader.entries()[plan[i].index];
    if (location.name != plan[i].name || location.size != plan[i].size) {
      text = "the archive's contents could not be read at entry " + std::to_string(i);
      return false;
    }
  }
  if (!sameEntries) {
    text = "the downloaded archive could not be opened; it may be incomplete";
    return false;
  }

  // Folders first, in archive order (their failures surface as write
  // failures of the files inside); the game folder's own rights stay as they
  // are whatever an entry for it ("./") says.
  std::unordered_set<std::string> made;
  for (const PlannedEntry& entry : plan) {
    const fs::path folder = entry.kind == EntryKind::kFolder ? entry.target : entry.target.parent_path();
    if (made.insert(folder.string()).second) fs::create_directories(folder, ec);
    if (entry.kind != EntryKind::kFolder || !entry.mode) continue;
    auto real = Physical(entry.target);
    if (real && WithoutTrailingSeparator(*real) != rootText) platform::SetPathMode(*real, *entry.mode);
  }

  ParallelWriter writer(reader, zip.get(), plan);
  std::optional<size_t> failed = writer.Run();

  // Links last, one after the other: they change where later paths lead, so
  // each is checked against the disk as it then is.
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedEntry& entry = plan[i];
    if (failed && *failed < i) break;
    if (entry.kind != EntryKind::kLink || entry.superseded) continue;
    std::string why;
    WriteResult result = WriteResult::kFailed;
    for (int attempt = 0; attempt < kWriteTries; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
      result = WriteLinkEntry(zip.get(), entry, root, &why);
      if (result != WriteResult::kFailed) break;
    }
    if (result == WriteResult::kUnsafe) {
      text = OutsideText(entry.name);
      return false;
    }
    if (result == WriteResult::kFailed) {
      text = WriteFailureText(entry.name, why, destination, entry.size);
      return false;
    }
  }
  if (failed) {
    const PlannedEntry& entry = plan[*failed];
    text = WriteFailureText(entry.name, writer.why(*failed), destination, entry.size);
    return false;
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
