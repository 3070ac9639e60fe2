// Start-up of the launcher, signed in from a saved sign-in against the
// development server, until its main window is mapped; and its resident memory
// after 30 s idle. Each against a minimal wx program that opens one frame, run
// side by side in the same desktop session. Run it under
// scripts/with-test-session.sh (X server, window manager, unlocked keyring).
// Prints both ratios; the goal is at most 1.5 for each.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/server_client.h"
#include "storage/user_files.h"
#include "support/dev_server.h"
#include "support/test_util.h"

// Measures two programs as child processes from outside: main prepares a temporary home, a local
// account server and a stored sign-in, then spawns each program and polls the X server until a
// window with the right process id and title appears. The children get this process's environment,
// so the variables, the config file and the sign-in must all be in place before the first spawn.
// Start-up runs are ended one by one, while the memory run keeps both programs alive together
// until their /proc figures are read. Medians of the timings and the two resident sizes give the
// printed ratios.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Whether a managed window of process `pid` is titled `title`.
bool WindowOfProcessShown(Display* d, pid_t pid, const std::string& title) {
  Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Atom nameAtom = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool shown = false;
  // The length 4096 counts 32-bit units, so up to 4096 window ids are read. Without a window
  // manager that sets this property, data stays null and the answer is false.
  if (XGetWindowProperty(d, DefaultRootWindow(d), clientList, 0, 4096, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  // Xlib hands back format-32 properties as an array of long, even where long is 64 bits wide, so
  // the ids must not be read as uint32_t.
  const auto* windows = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; i < count && !shown; ++i) {
    unsigned char* p = nullptr;
    unsigned long n = 0;
    if (XGetWindowProperty(d, windows[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &p) == Success &&
        p != nullptr) {
      const bool mine =
          n == 1 && *reinterpret_cast<const unsigned long*>(p) == static_cast<unsigned long>(pid);
      XFree(p);
      if (!mine) continue;
      unsigned char* name = nullptr;
      // The title is format 8, so n counts bytes here; 1024 units allow 4096 of them. The
      // comparison is exact, so a longer title that merely contains the wanted one does not match.
      if (XGetWindowProperty(d, windows[i], nameAtom, 0, 1024, False, utf8, &type, &format, &n, &after,
                             &name) == Success &&
          name != nullptr) {
        shown = std::string(reinterpret_cast<char*>(name), n) == title;
        XFree(name);
      }
    }
  }
  XFree(data);
  return shown;
}

// Windows may vanish while they are inspected.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// A "Field:  N kB" line of /proc/PID/`file`, in KiB (-1 when absent).
long ProcKiB(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 is a prefix test, and the colon keeps a longer field name from
    // matching. For "VmRSS:   51200 kB" the rest after the colon goes to stol, which skips the
    // blanks, stops at " kB" and gives 51200.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long ResidentKiB(pid_t pid) { return ProcKiB(pid, "status", "VmRSS"); }

struct Program {
  std::string path;
  std::string title;
};

// Returns the child's pid, or -1 when it could not be started. The path is used as given, without
// a PATH search.
pid_t Spawn(const Program& program) {
  char* argv[] = {const_cast<char*>(program.path.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Asks the process to quit, then polls 200 times at 10 ms, about 2 s, before killing it. Both ways
// reap the child, so no zombie stays behind.
void End(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Milliseconds from the start of the process until its window is mapped;
// negative when it did not appear within 20 s. The process is left running.
double TimeToWindow(Display* d, const Program& program, pid_t* pidOut) {
  // The clock starts before the spawn, so the cost of creating the process counts as start-up.
  const auto start = Clock::now();
  pid_t pid = Spawn(program);
  *pidOut = pid;
  if (pid < 0) return -1;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    if (WindowOfProcessShown(d, pid, program.title)) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    // A program that exits before showing a window ends the wait at once instead of using up the
    // 20 s.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    // This pause limits the resolution: a window may be noticed about 2 ms late, plus the time of
    // the X queries.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// Takes a copy, so sorting leaves the caller's order alone. Five values give index 2, the true
// middle; an even count gives the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::cerr << "no X display; run under scripts/with-test-session.sh\n";
    return 1;
  }
  // Xlib's default handler ends the program on an error, so this one must be in place before the
  // first window is queried.
  XSetErrorHandler(IgnoreXErrors);
  cvtest::TempDir root;
  cvtest::ScopedEnv home("HOME", (root.path() / "home").string());
  cvtest::ScopedEnv data("XDG_DATA_HOME", (root.path() / "home/.local/share").string());
  cvtest::ScopedEnv tmp("TMPDIR", root.str());
  std::filesystem::create_directories(root.path() / "home/.local/share");

  cvtest::DevServer server;
  std::string error;
  if (!server.Start(root.path() / "server", {}, &error)) {
    std::cerr << "development server: " << error << "\n";
    return 1;
  }
  // The certificate path is known only once the server has started; it must be set before any TLS
  // connection is made to that server.
  cvtest::ScopedEnv cert("SSL_CERT_FILE", server.caFile());
  server.CreateAccount("bench", "bench-pass", "bench@example.org", true);
  std::filesystem::create_directories(cv::LauncherDataFolder());
  cvtest::WriteFileText(cv::LauncherDataFolder() / "launcher.cfg",
                        "server_host=localhost\nserver_port=" + std::to_string(server.port()) +
                            "\ngames_url=" + server.httpBase() + "/games\n");
  if (!cv::SaveSignIn("bench", "bench-pass", &error)) {
    std::cerr << "could not save the sign-in (keyring?): " << error << "\n";
    return 1;
  }

  const std::string bin = std::string(CV_BINARY_DIR) + "/bin/";
  const Program launcher{bin + "corvessa-vevururovaz-launcher", "Corvessa Vevururovaz Launcher"};
  const Program minimal{bin + "minimal_wx_frame", "Minimal wx frame"};

  const int runs = 5;
  std::vector<double> launcherMs, minimalMs;
  for (int i = 0; i < runs; ++i) {
    // The programs alternate within each round, so a change in machine load affects both sets of
    // timings.
    for (const Program* p : {&minimal, &launcher}) {
      pid_t pid = -1;
      const double ms = TimeToWindow(display, *p, &pid);
      if (ms < 0 && pid > 0) {
        const std::string what =
            "xdotool search --pid " + std::to_string(pid) + " --name . getwindowname %@ >&2";
        std::cerr << "windows of the program:\n";
        std::system(what.c_str());
      }
      if (pid > 0) End(pid);
      if (ms < 0) {
        std::cerr << p->path << ": no window within 20 s\n";
        return 1;
      }
      (p == &launcher ? launcherMs : minimalMs).push_back(ms);
    }
  }

  // Idle memory: both running side by side for 30 s.
  pid_t launcherPid = -1, minimalPid = -1;
  // The minimal program is spawned only after the launcher's window is found, so the 30 s below
  // count from the moment both are visible.
  if (TimeToWindow(display, launcher, &launcherPid) < 0 || TimeToWindow(display, minimal, &minimalPid) < 0) {
    std::cerr << "a program did not show its window for the memory run\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  // All four figures must be read before End, since a process's /proc entries go away with it.
  const long launcherKiB = ResidentKiB(launcherPid);
  const long minimalKiB = ResidentKiB(minimalPid);
  const long launcherAnonKiB = ProcKiB(launcherPid, "smaps_rollup", "Anonymous");
  const long minimalAnonKiB = ProcKiB(minimalPid, "smaps_rollup", "Anonymous");
  End(launcherPid);
  End(minimalPid);

  // The account server's own share: a bare connect and sign-in, as start-up
  // makes them (the development server hashes passwords on every sign-in).
  std::vector<double> signInMs;
  // A new client each time makes every run pay for the TCP connection, the TLS handshake and the
  // login.
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    cv::ServerClient client;
    if (client.Connect("localhost", server.port())) client.Login("bench", "bench-pass");
    signInMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  const double startRatio = Median(launcherMs) / Median(minimalMs);
  const double memoryRatio = static_cast<double>(launcherKiB) / static_cast<double>(minimalKiB);
  std::printf(
      "start-up to window (median of %d): launcher %.1f ms, minimal wx frame %.1f ms, ratio %.2f (goal <= "
      "1.5)\n",
      runs, Median(launcherMs), Median(minimalMs), startRatio);
  std::printf(
      "resident memory after 30 s idle:   launcher %ld KiB, minimal wx frame %ld KiB, ratio %.2f (goal <= "
      "1.5)\n",
      launcherKiB, minimalKiB, memoryRatio);
  // Resident minus anonymous pages leaves the file-backed share: 50000 KiB resident with 20000
  // anonymous prints 30000 as mapped.
  std::printf(
      "  of which anonymous (heap, stacks): launcher %ld KiB, minimal %ld KiB; mapped files (code, "
      "fonts): launcher %ld KiB, minimal %ld KiB\n",
      launcherAnonKiB, minimalAnonKiB, launcherKiB - launcherAnonKiB, minimalKiB - minimalAnonKiB);
  // Subtracting the medians estimates the launcher's own share: 300 ms with a 60 ms sign-in leaves
  // 240 ms, a ratio of 1.20 against a 200 ms minimal frame.
  std::printf(
      "of which the account server's connect + sign-in alone: %.1f ms; launcher without it %.1f ms, "
      "ratio %.2f\n",
      Median(signInMs), Median(launcherMs) - Median(signInMs),
      (Median(launcherMs) - Median(signInMs)) / Median(minimalMs));
  XCloseDisplay(display);
  return 0;
}
