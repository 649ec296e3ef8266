// Crash handler program entry. Capture and upload are not built yet: the program says so and
// ends with exit code 1.
#include <windows.h>

#include <cstdio>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  fprintf(stdout, "OvrixCrashHandler: crash capture is not built yet\n");
  fflush(stdout);
  return 1;
}
