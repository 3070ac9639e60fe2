// Windows programs on Linux run through Wine. Each player's prefix lives in
// the folder the caller names; the launcher's settings for Wine keep it quiet
// (no debug channels) and non-interactive: no offer to install Mono or Gecko,
// and no menu entries or file associations written into the player's desktop.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/windows_compat.h"

namespace cv::platform {
namespace {

namespace fs = std::filesystem;

// Written into the prefix once it has been set up completely; a prefix
// without it (made by hand, or interrupted) is set up again.
constexpr char kReadyMark[] = ".launcher-prefix-ready";

// Setting a prefix up takes about ten seconds; a minute and a half is a
// hung Wine, not a slow one.
constexpr std::chrono::seconds kPrepareLimit{90};

std::vector<std::pair<std::string, std::string>> WineEnvironment(const std::string& prefix) {
  return {{"WINEPREFIX", prefix},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"}};
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::uint32_t ReadLittleEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

bool NeedsCompatLayer(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  unsigned char dos[64];
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos)) return false;
  if (dos[0] != 'M' || dos[1] != 'Z') return false;
  // e_lfanew: where the PE header starts. Real programs keep it within the
  // first few hundred bytes; anything past a megabyte is not a program.
  const std::uint32_t peOffset = ReadLittleEndian32(dos + 0x3c);
  if (peOffset < sizeof dos || peOffset > (1u << 20)) return false;
  unsigned char signature[4];
  if (!in.seekg(peOffset) || !in.read(reinterpret_cast<char*>(signature), sizeof signature)) return false;
  return signature[0] == 'P' && signature[1] == 'E' && signature[2] == 0 && signature[3] == 0;
}

std::optional<std::string> FindCompatRunner(const std::string& configured) {
  const std::string name = configured.empty() ? "wine" : configured;
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name)) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(name, ec);
    return ec ? name : absolute.string();
  }
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // An empty entry means the current folder, which is never searched here.
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool IsCompatPrefixReady(const std::string& prefix) {
  std::error_code ec;
  return !prefix.empty() && fs::is_regular_file(fs::path(prefix) / kReadyMark, ec);
}

bool PrepareCompatPrefix(const std::string& runner, const std::string& prefix, const std::string& logFile,
                         std::string* error) {
  std::error_code ec;
  fs::create_directories(fs::path(prefix).parent_path(), ec);
  if (ec) {
    if (error) *error = fs::path(prefix).parent_path().string() + ": " + ec.message();
    return false;
  }
  fs::remove(fs::path(prefix) / kReadyMark, ec);
  ProcessSpec spec;
  spec.program = runner;
  spec.arguments = {"wineboot", "--init"};
  spec.environment = WineEnvironment(prefix);
  spec.outputFile = logFile;
  std::optional<ChildProcess> child = ChildProcess::Start(spec, error);
  if (!child) return false;
  std::optional<ProcessRef> hold = ProcessRef::Open(child->id());
  if (hold && !hold->WaitForEnd(kPrepareLimit)) {
    hold->Kill();
    child->Wait();
    if (error)
      *error = "Wine did not finish setting up within " + std::to_string(kPrepareLimit.count()) + " seconds";
    return false;
  }
  std::optional<int> status = child->Wait();
  if (!status || *status != 0) {
    if (error) {
      *error = "Wine could not set up its folder " + prefix + " (" +
               (status ? "exit status " + std::to_string(*status) : std::string("it was ended by a signal")) +
               "; see " + logFile + ")";
    }
    return false;
  }
  std::ofstream mark(fs::path(prefix) / kReadyMark, std::ios::trunc);
  mark << "set up by the launcher\n";
  if (!mark.flush()) {
    if (error) *error = "could not write " + (fs::path(prefix) / kReadyMark).string();
    return false;
  }
  return true;
}

std::optional<ChildProcess> StartThroughCompatLayer(const std::string& runner, const std::string& prefix,
                                                    const std::string& program,
                                                    const std::string& workingFolder,
                                                    const std::string& logFile, std::string* error) {
  ProcessSpec spec;
  spec.program = runner;
  // Wine takes the Linux path as it is and runs the program in this very
  // process, so the process the caller gets is the game's.
  spec.arguments = {program};
  spec.workingFolder = workingFolder;
  spec.environment = WineEnvironment(prefix);
  spec.outputFile = logFile;
  return ChildProcess::Start(spec, error);
}

}  // namespace cv::platform
