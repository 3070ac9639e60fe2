// Runs until it is ended from outside (at most ten minutes).
#include <windows.h>

int main() {
  ::Sleep(600000);
  return 0;
}
