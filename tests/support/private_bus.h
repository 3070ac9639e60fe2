#pragma once

#include <sys/types.h>

#include <string>

#include "support/test_util.h"

namespace cvtest {

// A D-Bus session bus daemon of the test's own, where no name is owned and
// nothing can be started on demand, unless `activatableSecretsExec` names a
// command that the bus runs when someone asks for the Secret Service (it never
// needs to claim the name: a command that just waits gives a service that never
// answers). The daemon is stopped when the object goes out of scope.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& activatableSecretsExec = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace cvtest
