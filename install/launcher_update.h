#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/launcher_version.h"

namespace cv {

// The launcher's own update, as published under a base address (no trailing
// slash): the version file base + "/launcher_version.txt" and the installer
// base + "/corvessa-vevururovaz-launcher-setup.exe". Every copy is made in a
// fresh folder of its own (prefix "cv-launcher-update-") that only this user
// may enter, under the user's run-time folder when that is private, else under
// the launcher's data folder, so no other account can plant, swap or read a
// copy whatever the shared temporary folder holds. Nothing here shows
// anything; the window words the outcomes.

// What fetching the version file gave.
struct FetchedLauncherVersion {
  bool fetched = false;                // the file arrived (its text may still name no version)
  std::string error;                   // why it did not, for a person; the first line is a summary
  PublishedLauncherVersion published;  // empty unless fetched
};

// Fetches and reads the version file; its folder is removed again before
// returning, so the copy never outlives the call. Blocks the calling thread;
// any thread. Once another thread sets `cancel`, the transfer ends as failed
// within about a second.
FetchedLauncherVersion FetchPublishedLauncherVersion(const std::string& baseUrl,
                                                     const std::atomic<bool>* cancel = nullptr);

// What a fetched version file means for this launcher (kLauncherVersion).
enum class LauncherVersionVerdict {
  NotFetched,    // the file could not be fetched; FetchedLauncherVersion::error says why
  Unreadable,    // the file names no version
  UpToDate,      // it names this launcher's version, byte for byte
  Unverifiable,  // another version, published over plain http without a checksum: not offered
  Offered,       // another version, older or newer, that may be installed
};

// The installer is code that runs with the user's rights. Fetched over https
// its server's certificate vouches for it; over plain http only a published
// checksum can, and an update nothing vouches for is not offered. Pure.
LauncherVersionVerdict JudgeLauncherVersion(const FetchedLauncherVersion& fetched,
                                            const std::string& baseUrl);

// Why the installer was not started. In every case its folder is gone again.
enum class LauncherUpdateFailure {
  Download,  // no private folder could be made, or the download failed; the detail says why
  Checksum,  // the installer's bytes did not match the published checksum; nothing ran
  Start,     // the installer could not be started; the detail is the system's text
};

struct LauncherUpdateOutcome {
  std::optional<LauncherUpdateFailure> failure;  // nothing: the installer is running
  std::string detail;
};

// Where the installer download reports its progress; any member may be empty.
struct LauncherUpdateProgress {
  std::function<void()> downloading;     // the private folder is made; the transfer starts
  std::function<void(double)> download;  // fraction of the installer received (once its length is known)
  std::function<void()> downloaded;      // the transfer has ended (and the digest been compared)
};

// Removes the update folders of earlier checks (the folder of a started
// installer stays until then; links are removed, never followed), downloads
// the installer into a new one, compares it with `checksum` when that is not
// empty, makes the copy runnable by its owner only and starts it with
// InstallerArguments(IsPerUserInstall()) without waiting for it. On success
// the copy stays where it is, for the installer to run from. Blocks the
// calling thread for the transfer; the progress callables run on it.
LauncherUpdateOutcome StartLauncherInstaller(const std::string& baseUrl, const std::string& checksum,
                                             const LauncherUpdateProgress& progress);

// The installer's switches: "/SILENT", then "/CURRENTUSER" for a per-user
// install or "/ALLUSERS", then "/NORESTART".
std::vector<std::string> InstallerArguments(bool perUser);

// Whether the launcher's program lives in the current user's own data folder
// or anywhere else in the user's home folder (a per-user prefix such as
// ~/.local puts it in ~/.local/bin), compared in lower case; true as well
// when there is no data folder. Reads the environment; any thread.
bool IsPerUserInstall();

// FetchPublishedLauncherVersion on a thread of its own, so that nothing waits
// for a slow or silent web server. `done` runs on that thread with the
// result, unless the fetch was cancelled before it ended. Made and destroyed
// on one thread; destroying it cancels the transfer and joins the thread,
// which takes at most about a second (plus whatever `done` does).
class LauncherVersionFetch {
 public:
  LauncherVersionFetch(std::string baseUrl, std::function<void(const FetchedLauncherVersion&)> done);
  ~LauncherVersionFetch();
  LauncherVersionFetch(const LauncherVersionFetch&) = delete;
  LauncherVersionFetch& operator=(const LauncherVersionFetch&) = delete;

 private:
  std::atomic<bool> cancel_{false};  // set by the destructor, read by the worker
  std::thread worker_;
};

}  // namespace cv
