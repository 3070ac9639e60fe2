#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace cv {

// Unpacks every entry of the ZIP archive `archive` into the folder
// `destination` (created when missing), overwriting files that are there and
// leaving alone files the archive does not hold. Blocks the calling thread;
// the files are written by a pool of threads sized to the cores, all ended
// before it returns.
//
// Before the first byte is written the whole archive is checked: it is
// opened with libzip's consistency check (entries sharing data are refused),
// and every entry's name, kind and target, and the total size against the
// free space, are looked at. Entry names that are absolute or whose ".."
// steps leave the destination, symbolic links pointing outside it (links
// already on disk followed), entries that are neither file, folder nor link,
// and targets that are neither a regular file, a link nor a folder (a FIFO,
// a device) refuse the archive with nothing written. Permission bits the
// archive records for Unix are restored under the process's creation mask,
// never with set-id bits or write rights for others than the owner, and never
// on the destination folder itself; files get the entries' modification
// times. An entry's data is held to its declared size and its CRC-32.
//
// An entry whose file cannot be written is tried three times, 350 ms apart,
// so a game or scanner letting go of a file has a chance. When entries fail,
// the one reported is the first failing one in archive order; a file that was
// not finished is left empty, never looking complete.
//
// Returns true when every entry was written. On failure returns false and,
// when `error` is present, fills it with a text for a person to read. Entries
// written before the failure stay; the archive itself is never deleted.
bool ExtractZip(const std::string& archive, const std::string& destination, std::string* error = nullptr);

// Where ExtractZip would write the entry named `name` below `root` (a
// lexically normal absolute folder): the joined path, lexically normal, or
// nothing when the name is refused: empty, holding a NUL, absolute, carrying a
// root or a drive letter, or leaving `root` through its ".." steps. Looks at
// the text only; links on disk are checked separately by ExtractZip.
std::optional<std::filesystem::path> ZipEntryTarget(const std::filesystem::path& root,
                                                    const std::string& name);

// A byte count for people: "0.0 bytes", "1.5 KB", "3.2 MB", "1024.0 GB".
// GB is the largest unit.
std::string FormatSize(std::uint64_t bytes);

}  // namespace cv
