/*
 * Runs a player executable as a child process and works out how it, and the handler process whose
 * pid it prints, came to an end. RunFakePlayer sends the player's output to a temporary file,
 * polls until the player has ended, takes the handler's pid or exit code from that text, then
 * reaps the handler, the player and, on request, the remaining children. One deadline covers these
 * phases. The last phase waits for any child at all, so handler and player must be reaped before
 * it or they would count as upload copies.
 */
#include "host/FakePlayer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/PluginHost.h"

extern char** environ;

namespace host {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Signals are moved up by 1000 to keep them apart from exit codes, which stay within 0 to 255:
// exit(3) gives 3, death by SIGKILL (9) gives 1009.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return -1;
}

// Gives -1 when the marker is missing and 0 when no number follows it, so callers test a pid with
// > 0.
int FindNumberAfter(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  return atoi(text.c_str() + at + marker.size());
}

// Every child of this process, from /proc.
void KillChildren() {
  // The kernel lists children per thread, so the file of each thread has to be read.
  const std::string root = "/proc/self/task/";
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    std::ifstream children(entry.path() / "children");
    pid_t pid = 0;
    while (children >> pid) kill(pid, SIGKILL);
  }
}

}  // namespace

std::string FakePlayerPath() { return DeliverableDir() + "/ovrix_fake_player"; }
std::string CrashHandlerPath() { return DeliverableDir() + "/OvrixCrashHandler64"; }

FakePlayerRun RunFakePlayer(const std::vector<std::string>& options, const std::vector<std::string>& steps,
                            int timeoutMs, bool waitForUploadCopy) {
  using Clock = std::chrono::steady_clock;
  FakePlayerRun run;
  // The handler outlives a player that exits first; it is then adopted by this process.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char outPath[] = "/tmp/fake_player_out_XXXXXX";
  int outFd = mkstemp(outPath);
  if (outFd < 0) return run;

  std::vector<std::string> args = {FakePlayerPath()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), steps.begin(), steps.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  posix_spawn_file_actions_addclose(&actions, outFd);
  pid_t player = 0;
  int rc = posix_spawn(&player, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  if (rc != 0) {
    unlink(outPath);
    return run;
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto killAll = [&](pid_t handler) {
    run.timedOut = true;
    kill(player, SIGKILL);
    // kill with -1 would signal every process this one may signal, so a missing pid must not get
    // here.
    if (handler > 0) kill(handler, SIGKILL);
  };
  // The player's end, leaving it unreaped.
  for (;;) {
    // With WNOHANG, waitid also returns 0 while the player still runs; only the zeroed si_pid
    // tells the two cases apart.
    siginfo_t info{};
    if (waitid(P_PID, (id_t)player, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == player) break;
    if (Clock::now() > deadline) {
      killAll(FindNumberAfter(ReadFile(outPath), "player: handler pid "));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string out = ReadFile(outPath);
  pid_t handler = FindNumberAfter(out, "player: handler pid ");
  int reported = FindNumberAfter(out, "player: handler exit ");
  if (reported >= 0) {
    run.handlerExit = reported;
  } else if (handler > 0) {
    for (;;) {
      int status = 0;
      pid_t r = waitpid(handler, &status, WNOHANG);
      if (r == handler) {
        run.handlerExit = DecodeStatus(status);
        break;
      }
      if (r < 0) break;  // not ours: it was reaped elsewhere
      if (Clock::now() > deadline) {
        killAll(handler);
        waitpid(handler, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int status = 0;
  waitpid(player, &status, 0);
  run.playerExit = DecodeStatus(status);
  // What the handler started is adopted by this process once the handler has ended.
  while (waitForUploadCopy && !run.timedOut) {
    pid_t r = waitpid(-1, &status, WNOHANG);
    if (r > 0) {
      ++run.uploadCopies;
      continue;
    }
    if (r < 0) break;  // no children left
    if (Clock::now() > deadline) {
      run.timedOut = true;
      KillChildren();
      while (waitpid(-1, &status, 0) > 0) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Read again, as the file may have grown since the first read.
  run.output = ReadFile(outPath);
  unlink(outPath);
  return run;
}

}  // namespace host
