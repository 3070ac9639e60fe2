#pragma once

#include <string>

namespace cv {

// True when the file exists and cannot be opened for writing because a running
// program holds it. On Linux: it is the program file of a running process, or
// another process maps it or holds it open (a Windows program under Wine, a
// script run by its interpreter). Any other failure, and a missing file, give
// false. Reads every visible process's entries: not for tight loops.
bool IsFileInUse(const std::string& path);

// Ends every running process of the system whose program file is the file at
// `program` (the same file, however its path is written; on Linux also a
// process running it under Wine or through its interpreter, but not a process
// that merely has it open, such as Wine's server), waiting up to five
// seconds for each to end. Reports nothing: a process that cannot be reached
// or does not end in time is left as it is. Blocks the calling thread.
void EndProgramProcesses(const std::string& program);

}  // namespace cv
