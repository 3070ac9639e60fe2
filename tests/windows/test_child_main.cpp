// A program for the process tests. With CV_TEST_CHILD_ARGUMENTS set it
// writes its arguments there, one a line, and ends; otherwise it runs until it
// is ended from outside (at most ten minutes).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // With CV_TEST_CHILD_SAY it prints that text and a line read from its
  // input (none: "eof") and ends with status 7.
  if (const char* say = std::getenv("CV_TEST_CHILD_SAY")) {
    char line[64] = "eof";
    if (std::fgets(line, sizeof line, stdin) == nullptr) std::snprintf(line, sizeof line, "eof");
    std::printf("%s %s\n", say, line);
    std::fprintf(stderr, "to stderr\n");
    return 7;
  }
  if (const char* out = std::getenv("CV_TEST_CHILD_ARGUMENTS")) {
    std::FILE* f = std::fopen(out, "wb");
    if (f == nullptr) return 1;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return 0;
  }
  ::Sleep(600000);
  return 0;
}
