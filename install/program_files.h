#pragma once

#include <string>

namespace cv {

// True when the file exists and cannot be opened for writing because a running
// program holds it (on Linux: it is the program file of a running process).
// Any other failure, and a missing file, give false.
bool IsFileInUse(const std::string& path);

// Ends every running process of the system whose program file is the file at
// `program` (the same file, however its path is written), waiting up to five
// seconds for each to end. Reports nothing: a process that cannot be reached
// or does not end in time is left as it is. Blocks the calling thread.
void EndProgramProcesses(const std::string& program);

}  // namespace cv
