// The parts of ChildProcess (platform/process.h) that every platform shares;
// Start(ProcessSpec) and Wait are the platform's own.
#include "platform/process.h"

namespace cv::platform {

ChildProcess::~ChildProcess() = default;

// The source is left with -1, so the id has one holder after the move.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : id_(other.id_) { other.id_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this check a self-move would set the id to -1 and lose it.
  if (this != &other) {
    // The id held before is overwritten here, with no wait for its process.
    id_ = other.id_;
    other.id_ = -1;
  }
  return *this;
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program, const std::string& workingFolder,
                                                std::string* error) {
  // The empty list picks the four-argument overload, which in turn fills the ProcessSpec.
  return Start(program, {}, workingFolder, error);
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                const std::string& workingFolder, std::string* error) {
  ProcessSpec spec;
  spec.program = program;
  spec.arguments = arguments;
  spec.workingFolder = workingFolder;
  return Start(spec, error);
}

}  // namespace cv::platform
