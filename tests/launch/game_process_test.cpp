/*
 * Runs real shell scripts through cv::StartGameProcess and checks what the started program sees
 * and how its end is reported. CountingCallable wraps a shared EndCounter, which a watcher thread
 * updates while the test thread polls it with WaitFor. The counter's use count tells whether the
 * callable has been let go: it is back to 1 once the test holds the last pointer. Files written by
 * the scripts carry what happened inside the processes back to the test.
 */
#include "launch/game_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Counts calls of the end-of-game callable and remembers whether one came on
// the thread that started the process. The callable holds the counter by
// shared pointer, so the test can see whether the callable was dropped.
struct EndCounter {
  std::atomic<int> calls{0};
  std::atomic<bool> onStartingThread{false};
  // Taken when the counter is made, so a test must make it on the thread that calls
  // StartGameProcess.
  std::thread::id starter = std::this_thread::get_id();
};

std::function<void()> CountingCallable(const std::shared_ptr<EndCounter>& counter) {
  return [counter] {
    // The flag is set before the count goes up, so a test that has seen the count reach 1 reads a
    // settled flag.
    if (std::this_thread::get_id() == counter->starter) counter->onStartingThread = true;
    counter->calls++;
  };
}

fs::path WriteScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  cvtest::WriteFileText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
  return path;
}

// Starts after the last ')', since a program's name may itself hold spaces or brackets. In "42
// (sh) S 7 42 42 0" the four reads give S, 7, 42 and 42, which are fields 3 to 6.
std::string SessionOf(const std::string& statLine) {
  // Field 6 of /proc/PID/stat, counted after the parenthesised name.
  std::istringstream in(statLine.substr(statLine.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 4; ++i) in >> field;
  return field;
}

TEST(StartGameProcessTest, PathWithSpacesAndAccentsStartsInItsFolderWithTheEnvironment) {
  cvtest::TempDir tmp;
  fs::path out = tmp.path() / "out.txt";
  fs::path work = tmp.path() / "dossier de travail é";
  fs::create_directories(work);
  // The script writes its path, argument count, folder, the variable and the state of descriptor
  // 47, parted by '|'. The stat line comes last because its text cannot be known beforehand; $$ is
  // the shell's own id even as an argument of cat.
  fs::path program = WriteScript(tmp.path() / "Jeux élève" / "mon jeu" / "démarrer le jeu.exe",
                                 "{ printf '%s|%s|%s|%s|' \"$0\" \"$#\" \"$(pwd)\" \"$CV_GAME_TEST_MARK\";"
                                 " if [ -e /proc/$$/fd/47 ]; then printf leaked; else printf closed; fi;"
                                 " printf '|'; cat /proc/$$/stat; } > '" +
                                     out.string() + "'\n");
  cvtest::ScopedEnv mark("CV_GAME_TEST_MARK", "inherited ü");
  // A descriptor the launcher left inheritable must not reach the game.
  int fd = open("/dev/null", O_RDONLY);
  // dup2 gives the copy no close-on-exec flag, so 47 would pass into a new program unless
  // something closes it.
  ASSERT_GE(dup2(fd, 47), 0);
  close(fd);

  auto counter = std::make_shared<EndCounter>();
  ASSERT_TRUE(cv::StartGameProcess(program.string(), work.string(), CountingCallable(counter)));
  close(47);
  ASSERT_TRUE(cvtest::WaitFor([&] { return counter->calls.load() == 1; }));
  std::string text = cvtest::ReadFileText(out);
  std::string expected = program.string() + "|0|" + work.string() + "|inherited ü|closed|";
  ASSERT_EQ(text.substr(0, expected.size()), expected) << text;
  EXPECT_NE(SessionOf(text.substr(expected.size())), std::to_string(getsid(0)))
      << "runs in a session of its own";
  EXPECT_FALSE(counter->onStartingThread.load());
  // A second call could come a little later, so the check watches for a while and passes when the
  // time runs out.
  EXPECT_FALSE(cvtest::WaitFor([&] { return counter->calls.load() > 1; }, std::chrono::milliseconds(200)));
  // The watcher released the callable after calling it.
  EXPECT_TRUE(cvtest::WaitFor([&] { return counter.use_count() == 1; }));
}

TEST(StartGameProcessTest, ProgramThatExitsAtOnceIsReportedOnceOnTheWatcherThread) {
  cvtest::TempDir tmp;
  fs::path program = WriteScript(tmp.path() / "quick.exe", "exit 3\n");
  auto counter = std::make_shared<EndCounter>();
  ASSERT_TRUE(cv::StartGameProcess(program.string(), tmp.str(), CountingCallable(counter)));
  ASSERT_TRUE(cvtest::WaitFor([&] { return counter->calls.load() == 1; }));
  EXPECT_FALSE(counter->onStartingThread.load());
  EXPECT_FALSE(cvtest::WaitFor([&] { return counter->calls.load() > 1; }, std::chrono::milliseconds(200)));
  // An empty callable is allowed.
  fs::path marker = tmp.path() / "ran";
  // With no counter to watch, the marker file is the only sign that the program ran.
  fs::path marking = WriteScript(tmp.path() / "marking.exe", "echo > '" + marker.string() + "'; exit 0\n");
  EXPECT_TRUE(cv::StartGameProcess(marking.string(), tmp.str(), {}));
  EXPECT_TRUE(cvtest::WaitFor([&] { return fs::exists(marker); }));
}

TEST(StartGameProcessTest, CreationFailuresReturnFalseAndDropTheCallableUncalled) {
  cvtest::TempDir tmp;
  fs::path notExecutable = tmp.path() / "data.exe";
  // The same script as fine.exe but without the execute permission, so that alone can make the
  // start fail.
  cvtest::WriteFileText(notExecutable, "#!/bin/sh\nexit 0\n");
  fs::path fine = WriteScript(tmp.path() / "fine.exe", "exit 0\n");
  struct Row {
    const char* what;
    fs::path program;
    fs::path folder;
  };
  const Row rows[] = {
      {"missing program", tmp.path() / "missing.exe", tmp.path()},
      {"not executable", notExecutable, tmp.path()},
      {"a folder", tmp.path(), tmp.path()},
      {"missing working folder", fine, tmp.path() / "no such folder"},
  };
  for (const Row& row : rows) {
    auto counter = std::make_shared<EndCounter>();
    EXPECT_FALSE(cv::StartGameProcess(row.program.string(), row.folder.string(), CountingCallable(counter)))
        << row.what;
    // Read without waiting: the callable must be gone when the call returns, with no thread left
    // holding it.
    EXPECT_EQ(counter.use_count(), 1) << row.what << ": the callable must be dropped";
    EXPECT_EQ(counter->calls.load(), 0) << row.what;
  }
}

TEST(StartGameProcessTest, TwoStartsGiveTwoProcessesAndTwoCalls) {
  cvtest::TempDir tmp;
  // The scripts stop waiting after 2000 turns of 0.01 seconds, at least 20 seconds in all, so a
  // test that fails before opening the gate does not leave them running for good.
  fs::path gate = tmp.path() / "gate";
  fs::path pids = tmp.path() / "pids";
  // Each copy records its id, then waits for the gate so both run at once.
  fs::path program =
      WriteScript(tmp.path() / "game.exe", "echo $$ >> '" + pids.string() +
                                               "'\n"
                                               "i=0; while [ ! -e '" +
                                               gate.string() +
                                               "' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n");
  auto counter = std::make_shared<EndCounter>();
  ASSERT_TRUE(cv::StartGameProcess(program.string(), tmp.str(), CountingCallable(counter)));
  ASSERT_TRUE(cv::StartGameProcess(program.string(), tmp.str(), CountingCallable(counter)));
  ASSERT_TRUE(cvtest::WaitFor([&] {
    std::string t = cvtest::ReadFileText(pids);
    // Counts line ends rather than ids, so a half-written line is not taken for a finished one.
    return std::count(t.begin(), t.end(), '\n') == 2;
  }));
  EXPECT_EQ(counter->calls.load(), 0) << "both are still running";
  std::istringstream in(cvtest::ReadFileText(pids));
  std::string a, b;
  in >> a >> b;
  EXPECT_NE(a, b);
  cvtest::WriteFileText(gate, "");
  EXPECT_TRUE(cvtest::WaitFor([&] { return counter->calls.load() == 2; }));
  EXPECT_FALSE(cvtest::WaitFor([&] { return counter->calls.load() > 2; }, std::chrono::milliseconds(200)));
}

}  // namespace
