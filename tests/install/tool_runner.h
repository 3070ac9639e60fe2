#pragma once

// Runs a command-line tool (zip, python3, sha256sum, ...) of the machine the
// tests run on to completion, as a real peer of the code under test.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/test_util.h"

namespace cvtest {

// The tool's exit status (-1 when it could not be started, did not exit
// normally or ran for more than a minute). It runs in `cwd` when given;
// `out`, when present, receives its standard output. Its standard error goes
// to this program's.
inline int RunTool(const std::vector<std::string>& args, const std::string& cwd = "",
                   std::string* out = nullptr) {
  if (args.empty()) return -1;
  std::vector<std::string> argv = args;
  if (!cwd.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd});
  const TempDir files;
  const std::filesystem::path output = files.path() / "stdout";
  const std::filesystem::path errors = files.path() / "stderr";
  const int status = RunProgram(argv, output, errors, 60);
  if (out) *out = ReadFileText(output);
  const std::string said = ReadFileText(errors);
  if (!said.empty()) std::fprintf(stderr, "%s", said.c_str());
  return status;
}

}  // namespace cvtest
