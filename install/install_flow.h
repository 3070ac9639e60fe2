#pragma once

#include <functional>
#include <optional>
#include <string>

#include "install/game_records.h"

namespace cv {

// Why installing a build stopped, and what it left behind.
enum class InstallFailure {
  // The slug cannot name a folder of its own under the games folder; nothing
  // was done.
  UnusableSlug,
  // The installed program is held by a running process; nothing was
  // downloaded or changed.
  InUse,
  // The archive could not be downloaded; the downloader removed what it wrote
  // and the game folder is untouched. The detail is the downloader's text.
  Download,
  // The archive's bytes did not match the build's checksum; the archive was
  // removed and the game folder is untouched.
  Checksum,
  // The archive could not be unpacked; it stays on disk (the next download
  // writes over it), the old program is back under its own name and the old
  // mark stays. The detail is the extraction's text.
  Extract,
  // Every file is in and the archive is removed, but the installed mark could
  // not be written; the detail names it.
  Mark,
};

// The stages an install goes through, reported in this order as each starts;
// a failure ends the sequence, and Verifying is skipped when the build has no
// checksum.
enum class InstallStage {
  Downloading,  // the in-use check has passed; the archive is being fetched
  Verifying,    // the download has succeeded; its digest is being compared
  Extracting,   // the archive is being unpacked into the game folder
  Finishing,    // every file is in; the archive is removed and the mark written
};

// Where an install reports its progress. Either member may be empty.
struct InstallProgress {
  std::function<void(InstallStage)> stage;
  // The fraction (0.0 to 1.0) of the archive received so far, as the
  // downloader reports it (only once the server has announced a length).
  std::function<void(double)> download;
};

struct InstallOutcome {
  std::optional<InstallFailure> failure;  // nothing: the build and its mark are installed
  std::string detail;                     // a text for a person; empty unless the failure names one
};

// Installs `build` of `game` into the game's folder: the in-use check of the
// installed program, the download of the archive beside the folder with its
// digest compared to the build's checksum, the old program set aside, the
// unpacking, and on success the archive removed and the installed mark
// (RecordedVersion) written. A failed unpacking puts the old program back, so
// the installed version stays playable with its mark.
//
// Runs on the calling thread and blocks it for the whole install; the
// progress callables run on that same thread (they are what keeps a window
// responsive meanwhile). Keeps no state between calls.
InstallOutcome InstallBuild(const GameEntry& game, const BuildInfo& build, const InstallProgress& progress);

}  // namespace cv
