#include "../PlayerPlatform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace player {
namespace {
int g_pipeOut = -1;
pid_t g_handler = 0;
}  // namespace

std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, (size_t)n);
  return p.substr(0, p.rfind('/'));
}
uint32_t ProcessId() { return (uint32_t)getpid(); }
uint32_t ThreadId() { return (uint32_t)gettid(); }

void AllowMemoryReads() {
  signal(SIGPIPE, SIG_IGN);
  // Where the kernel restricts reading another process's memory to its ancestors, the player
  // allows it, as Windows lets the handler.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
}

uint32_t StartHandler(const std::string& program, const std::vector<std::string>& args, bool noStdin,
                      std::string* error) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    *error = "pipe failed";
    return 0;
  }
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : all) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (noStdin) posix_spawn_file_actions_addclose(&actions, 0);
  else posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  fflush(stdout);
  int rc = posix_spawn(&g_handler, program.c_str(), &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  g_pipeOut = pipeFds[1];
  if (rc != 0) {
    *error = "cannot start " + program + " (" + std::to_string(rc) + ")";
    return 0;
  }
  return (uint32_t)g_handler;
}

void WritePipe(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n && g_pipeOut >= 0) {
    ssize_t w = write(g_pipeOut, p, n);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

void ClosePipe() {
  if (g_pipeOut >= 0) close(g_pipeOut);
  g_pipeOut = -1;
}

void HoldPipe(int ms) {
  if (fork() == 0) {
    // Only the pipe stays: the collected output must end when the player and handler do.
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    usleep((useconds_t)ms * 1000);
    _exit(0);
  }
}

int WaitHandler() {
  int status = 0;
  waitpid(g_handler, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

void SleepMs(int ms) { usleep((useconds_t)ms * 1000); }

void ExitNow(int code) {
  fflush(stdout);
  _exit(code);
}

void Die() {
  fflush(stdout);
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  _exit(139);
}

bool RunAsPipeHolder(int, char**) { return false; }

}  // namespace player
