// The fake player with 64 threads that the crash benchmarks capture and walk.
#pragma once
#include <windows.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/FakePlayer.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

// The fake player with 63 more threads, waiting; its crash block is not final, so every capture
// releases it and it can be captured again.
struct Player {
  // The process id in the name keeps two benchmark processes running at once out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("tembrix_bench_crash_" + std::to_string(getpid()));
  pid_t pid = 0;
  uint64_t block = 0;
  HANDLE process = nullptr;
  Player() {
    fs::create_directories(dir / "C" / "temp");
    setenv("WINCOMPAT_SANDBOX", dir.c_str(), 1);
    setenv("TMP", "C:\\temp\\", 1);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = host::FakePlayerPath();
    const char* args[] = {program.c_str(), "--handler", "/bin/true", "--", "threads:63", "sleep:600000", nullptr};
    posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end: while it is open, the read loop below would
    // never see end of file if the player exits without printing its block line. At end of file
    // block stays 0.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
      unsigned long long address = 0;
      if (sscanf(line, "player: block %llu", &address) == 1) {
        block = address;
        break;
      }
    }
    // Polls for about five seconds at most and then goes on regardless, so users of Player check
    // Threads() again.
    for (int i = 0; i < 5000 && Threads() < 64; ++i) usleep(1000);
    process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)pid);
  }
  ~Player() {
    if (process) CloseHandle(process);
    // If pipe() failed, pid is still 0, and kill(0, SIGKILL) would hit the benchmark's own process
    // group.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  // Counts the entries of the task directory, main thread included, hence 64 for "threads:63".
  // With ec passed, a missing directory gives 0 instead of an exception.
  int Threads() const {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) (void)e, ++n;
    return n;
  }
};

}  // namespace bench
