#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace cv::platform {

// The current user's local application data folder: $XDG_DATA_HOME when it is
// set to an absolute path, otherwise $HOME/.local/share. Empty when neither can
// be determined. Keeps no state; safe from any thread.
std::filesystem::path LocalAppData();

// The current user's home folder ($HOME on Linux) when it is an absolute path
// other than the file system's root; empty otherwise.
std::filesystem::path UserHomeFolder();

// The folder that holds the running program's file (resolved through
// /proc/self/exe on Linux). Empty when it cannot be determined.
std::filesystem::path ProgramFolder();

// The system's temporary folder as the standard library reports it ($TMPDIR,
// else /tmp on Linux). Empty when it cannot be determined; callers treat that
// as a failed operation.
std::filesystem::path TempFolder();

// The current user's own folder for files of this session ($XDG_RUNTIME_DIR
// on Linux), used only when it is an absolute path to a real folder owned by
// this user that nobody else may enter or change. Empty otherwise.
std::filesystem::path UserRuntimeFolder();

// Creates a new folder inside `parent` (which must exist), named `prefix`
// followed by characters chosen so that the name cannot have existed before,
// that only the current user may enter, list or change. Its path, or empty
// with *error (a lower-case text naming `parent`) on failure.
std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent, const std::string& prefix,
                                        std::string* error = nullptr);

// Opens `path` for writing as a buffered binary stream, never through a link
// at `path` and never anything but a regular file (a named pipe or device
// fails at once instead of blocking). With `createNew` the name must not
// exist yet and the file is created readable and writable by its owner only;
// otherwise an existing regular file is truncated and a missing one created
// with the usual permissions. Null with errno set on failure.
std::FILE* OpenFileForWriting(const std::filesystem::path& path, bool createNew);

// Removes the file at `path` when there is one (a link itself, never what it
// points to). Reports nothing: a file that cannot be removed stays.
void RemoveQuietly(const std::filesystem::path& path);

}  // namespace cv::platform
