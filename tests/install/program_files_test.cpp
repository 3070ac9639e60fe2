#include "install/program_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/process.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// A copy of a program that idles (see IdleProgramFile) under a name of the
// test's choosing, started as a child and ended (if still running) when the
// object goes.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& program) : program_(program) {
    const cvtest::IdleProgram idle = cvtest::IdleProgramFile();
    fs::create_directories(program.parent_path());
    if (!fs::exists(program)) fs::copy_file(idle.file, program);
    child_ =
        cv::platform::ChildProcess::Start(program.string(), idle.arguments, program.parent_path().string());
    if (child_) hold_ = cv::platform::ProcessRef::Open(child_->id());
  }
  ~Sleeper() {
    if (!child_) return;
    if (hold_) hold_->Kill();
    child_->Wait();
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // True once the child has ended (it is reaped then).
  bool Ended() {
    if (!child_) return true;
    if (hold_ && !hold_->WaitForEnd(std::chrono::milliseconds(0))) return false;
    child_->Wait();
    child_.reset();
    hold_.reset();
    return true;
  }
  // True once this child runs the program file.
  bool Started() const {
    if (!hold_) return false;
    const std::optional<std::string> path = hold_->ProgramPath();
    std::error_code ec;
    return path && fs::equivalent(*path, program_, ec);
  }

 private:
  fs::path program_;
  std::optional<cv::platform::ChildProcess> child_;
  std::optional<cv::platform::ProcessRef> hold_;
};

TEST(IsFileInUseTest, OnlyARunningProgramCounts) {
  cvtest::TempDir tmp;
  fs::path game = tmp.path() / "game";
  EXPECT_FALSE(cv::IsFileInUse(game.string())) << "missing file";
  cvtest::WriteFileText(tmp.path() / "plain.txt", "x");
  EXPECT_FALSE(cv::IsFileInUse((tmp.path() / "plain.txt").string()));
  EXPECT_FALSE(cv::IsFileInUse(tmp.str())) << "a folder fails to open for another reason";
  {
    Sleeper s(game);
    ASSERT_TRUE(cvtest::WaitFor([&] { return s.Started(); }));
    EXPECT_TRUE(cv::IsFileInUse(game.string()));
  }
  EXPECT_TRUE(cvtest::WaitFor([&] { return !cv::IsFileInUse(game.string()); }));
  EXPECT_EQ(cvtest::ReadFileText(tmp.path() / "plain.txt"), "x") << "probing never truncates";
}

TEST(EndProgramProcessesTest, EndsEveryCopyOfThatFileAndLeavesOtherProgramsAlone) {
  cvtest::TempDir tmp;
  fs::path game = tmp.path() / "games" / "g" / "game.bin";
  fs::path other = tmp.path() / "games" / "h" / "other.bin";
  Sleeper a(game), b(game), c(other);
  ASSERT_TRUE(cvtest::WaitFor([&] { return a.Started() && b.Started() && c.Started(); }));
  // A different spelling of the same path still names the same file.
  cv::EndProgramProcesses((tmp.path() / "games" / "h" / ".." / "g" / "./game.bin").string());
  EXPECT_TRUE(cvtest::WaitFor([&] { return a.Ended() && b.Ended(); }));
  EXPECT_FALSE(c.Ended());
  EXPECT_TRUE(c.Started());
  cv::EndProgramProcesses((tmp.path() / "nothing").string());
  EXPECT_FALSE(c.Ended());
}

}  // namespace
