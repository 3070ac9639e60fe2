#include "install/program_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// A copy of /bin/sleep under a name of the test's choosing, started as a
// child and ended (if still running) when the object goes.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& program) : program_(program) {
    fs::create_directories(program.parent_path());
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    pid_ = fork();
    if (pid_ == 0) {
      execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Sleeper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  // True once the child has ended (it is reaped then).
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  // True once this child runs the program (not merely the forked copy of
  // the test).
  bool Started() const {
    std::error_code ec;
    return pid_ > 0 && fs::equivalent("/proc/" + std::to_string(pid_) + "/exe", program_, ec);
  }

 private:
  void Reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  fs::path program_;
  pid_t pid_ = -1;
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
