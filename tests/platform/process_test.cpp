/*
 * Runs real system programs as children and checks that they can be started, listed, held, killed
 * and waited for, and that opening a program's file for writing reports a running program
 * differently from other failures. Children come from ChildProcess::Start or a plain fork and
 * exec, and a ProcessRef opened by id then watches and kills them. Killing through the hold does
 * not collect the child, so the parent still calls Wait or waitpid afterwards.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace cv::platform;

TEST(ChildProcessTest, StartsWaitsAndKillsThroughAHold) {
  cvtest::TempDir tmp;
  auto quick = ChildProcess::Start("/bin/true", tmp.str());
  ASSERT_TRUE(quick.has_value());
  EXPECT_GT(quick->id(), 0);
  quick->Wait();
  // Once the child is collected the system may give its number to another process, so the object
  // must stop reporting it.
  EXPECT_EQ(quick->id(), -1);

  // A shell script that never ends by itself.
  fs::path script = tmp.path() / "forever";
  cvtest::WriteFileText(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  fs::permissions(script, fs::perms(0755));
  auto child = ChildProcess::Start(script.string(), tmp.str());
  ASSERT_TRUE(child.has_value());
  ProcessId id = child->id();
  auto ids = ListProcessIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<ProcessId>(getpid())), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());

  auto hold = ProcessRef::Open(id);
  ASSERT_TRUE(hold.has_value());
  // A script started through its #! line runs as the interpreter, so the path is the shell's and
  // not that of "forever". The test expects /bin/sh to be dash, and accepts both spellings because
  // /bin can be a link to /usr/bin.
  EXPECT_TRUE(cvtest::WaitFor([&] {
    return hold->ProgramPath().value_or("") == "/usr/bin/dash" ||
           hold->ProgramPath().value_or("") == "/bin/dash";
  })) << hold->ProgramPath().value_or("<none>");
  // The loop is still running, so the 50 ms must run out and give false.
  EXPECT_FALSE(hold->WaitForEnd(std::chrono::milliseconds(50)));
  EXPECT_TRUE(hold->Kill());
  EXPECT_TRUE(hold->WaitForEnd(std::chrono::seconds(5)));
  child->Wait();
}

TEST(ChildProcessTest, FailsForWhatCannotRun) {
  cvtest::TempDir tmp;
  std::string error;
  EXPECT_FALSE(ChildProcess::Start((tmp.path() / "missing").string(), tmp.str(), &error).has_value());
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(ChildProcess::Start("/bin/true", (tmp.path() / "nowhere").string(), &error).has_value());
  EXPECT_FALSE(error.empty());
}

TEST(ProcessRefTest, GoneProcessesCannotBeHeld) {
  auto child = ChildProcess::Start("/bin/true", "/");
  ASSERT_TRUE(child.has_value());
  ProcessId id = child->id();
  child->Wait();
  // This has to follow Wait: an ended child that is not yet collected still occupies its id.
  EXPECT_FALSE(ProcessRef::Open(id).has_value());
  EXPECT_FALSE(ProcessRef::Open(-5).has_value());
}

TEST(TryOpenForWritingTest, TellsARunningProgramApart) {
  cvtest::TempDir tmp;
  fs::path file = tmp.path() / "f";
  cvtest::WriteFileText(file, "data");
  EXPECT_EQ(TryOpenForWriting(file.string()), WriteOpenResult::kOpened);
  EXPECT_EQ(cvtest::ReadFileText(file), "data");
  EXPECT_EQ(TryOpenForWriting((tmp.path() / "missing").string()), WriteOpenResult::kFailed);
  EXPECT_EQ(TryOpenForWriting(tmp.str()), WriteOpenResult::kFailed);
  // The failed open above must not have created the file as a side effect.
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));

  fs::path program = tmp.path() / "sleeper";
  fs::copy_file("/bin/sleep", program);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    // Reached when the exec fails. _exit skips the exit handlers and buffered output that the fork
    // copied from the test program.
    _exit(127);
  }
  EXPECT_TRUE(cvtest::WaitFor(
      [&] { return TryOpenForWriting(program.string()) == WriteOpenResult::kSharingViolation; }));
  auto hold = ProcessRef::Open(pid);
  ASSERT_TRUE(hold.has_value());
  // The kernel refuses writers as soon as the exec has opened the file, a
  // moment before the process's program link names it.
  EXPECT_TRUE(cvtest::WaitFor([&] { return hold->ProgramPath().value_or("") == program.string(); }))
      << hold->ProgramPath().value_or("");
  hold->Kill();
  EXPECT_TRUE(hold->WaitForEnd(std::chrono::seconds(5)));
  // This child was forked by hand, so no ChildProcess collects it.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(TryOpenForWriting(program.string()), WriteOpenResult::kOpened);
}

}  // namespace
