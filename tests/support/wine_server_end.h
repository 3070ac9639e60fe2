#pragma once

#include <cstdlib>
#include <string>
#include <utility>

namespace cvtest {

// Ends the wineserver of `prefix`, and with it every program still running in
// that prefix, when the object ends, and waits until it has gone. For a prefix
// a test makes in its temporary folder: Wine finds a prefix's server by the
// folder's device and inode, so a server left behind after the folder is
// removed would serve a folder made later that is given the same inode, while
// it shuts down. Declare it after the folder's owner so it ends first.
class WineServerEnd {
 public:
  explicit WineServerEnd(std::string prefix) : prefix_(std::move(prefix)) {}
  ~WineServerEnd() {
    const std::string env = "WINEPREFIX='" + prefix_ + "' ";
    std::system((env + "wineserver -k >/dev/null 2>&1; " + env + "wineserver -w >/dev/null 2>&1").c_str());
  }
  WineServerEnd(const WineServerEnd&) = delete;
  WineServerEnd& operator=(const WineServerEnd&) = delete;

 private:
  std::string prefix_;
};

}  // namespace cvtest
