#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace cv {

// Unpacks every entry of the ZIP archive `archive` into the folder
// `destination` (created when missing), overwriting files that are there and
// leaving alone files the archive does not hold. An entry whose file cannot be
// written is tried three times, 350 ms apart, so a game or scanner letting go
// of a file has a chance; that sleep happens on the calling thread.
//
// Entry names that are absolute or whose ".." steps leave the destination, and
// symbolic links pointing outside it, end the extraction. Permission bits the
// archive records for Unix are restored (without set-id bits), and files get
// the entries' modification times.
//
// Returns true when every entry was written. On failure returns false and,
// when `error` is present, fills it with a text for a person to read. The
// entries written before the failure stay; the archive itself is never
// deleted.
bool ExtractZip(const std::string& archive, const std::string& destination, std::string* error = nullptr);

// Where ExtractZip would write the entry named `name` below `root` (a
// lexically normal absolute folder): the joined path, lexically normal, or
// nothing when the name is refused: empty, holding a NUL, absolute, carrying a
// root or a drive letter, or leaving `root` through its ".." steps. Looks at
// the text only; links on disk are checked separately during extraction.
std::optional<std::filesystem::path> ZipEntryTarget(const std::filesystem::path& root, const std::string& name);

// A byte count for people: "0.0 bytes", "1.5 KB", "3.2 MB", "1024.0 GB".
// GB is the largest unit.
std::string FormatSize(std::uint64_t bytes);

}  // namespace cv
