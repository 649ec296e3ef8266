// The fake player: plays the engine player for the crash handler's tests. It creates the three
// named events, starts the handler with a pipe on its standard input, keeps a crash block in its
// own memory, and then runs the steps given on its command line:
//
//   ovrix_fake_player [options] -- step...
//   options:
//     --handler PATH        the handler program (default: OvrixCrashHandler64 beside this program)
//     --arg TEXT            one handler argument; "{pid}" and "{addr}" are replaced by this
//                           process's id and the crash block's decimal address. Without any
//                           --arg the arguments are: --attach {pid} {addr}
//     --no-stdin            start the handler with standard input closed
//   steps:
//     frame:HEX             one frame: the 64-bit length, then the payload given in hex
//     raw:HEX               bytes written to the pipe as they are
//     close-pipe            closes the pipe's write end
//     block:FIELD=VALUE     changes the crash block (magic, pid, size, flags; decimal or 0x hex)
//     crash                 signals the crash event (the block holds its start-up values with the
//                           block: changes so far) and waits up to 10 s for the response event;
//                           prints "player: released" or "player: not released"
//     crash-nowait          signals the crash event without waiting
//     terminate             signals the terminate event
//     sleep:MS              waits
//     hold-pipe:MS          a child process keeps the pipe's write end open for MS ms more, so
//                           that the handler sees this process end before its pipe closes
//     wait-handler          waits for the handler to end; prints "player: handler exit N"
//     exit:CODE             ends the player at once with that exit code
//     die                   ends the player with an access violation (SIGSEGV)
//     threads:N             starts N more threads that wait for ever
//     fault:KIND            crashes for real: null-write, abort, stack-overflow or heap-corruption.
//                           The player's own crash handler fills the block as the engine's does
//                           (crashing thread, exception record, context, final bit), prints
//                           "player: fault tid T code 0xC at 0xA", signals the crash event and
//                           waits for the response; then the fault takes its course.
//
// The first lines printed are "player: handler pid N" and "player: block ADDRESS" (decimal).
#include <windows.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/FakePlayerProtocol.h"

extern char** environ;

namespace {

alignas(16) uint8_t g_crashBlock[host::kCrashBlockSize];

std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, (size_t)n);
  return p.substr(0, p.rfind('/'));
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + to.size()))
    text.replace(i, from.size(), to);
  return text;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

HANDLE MakeEvent(const char* format) {
  char name[256];
  snprintf(name, sizeof name, format, (unsigned)getpid());
  return CreateEventA(nullptr, FALSE, FALSE, name);
}

HANDLE g_crashEvent = nullptr;
HANDLE g_responseEvent = nullptr;
DWORD g_faultCode = 0xC0000005u;  // the exception code the engine reports for the fault under way

// The engine's crash handler: it describes the fault in the block, tells the handler and waits
// for it before the fault takes its course.
void OnFault(int signal, siginfo_t* info, void* data) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(data);
  const greg_t* g = uc->uc_mcontext.gregs;
  EXCEPTION_RECORD record{};
  record.ExceptionCode = g_faultCode;
  record.ExceptionFlags = 1;  // not continuable
  record.ExceptionAddress = (PVOID)(uintptr_t)g[REG_RIP];
  if (signal == SIGSEGV || signal == SIGBUS) {
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = (g[REG_ERR] & 2) ? 1 : 0;  // write or read
    record.ExceptionInformation[1] = (ULONG_PTR)info->si_addr;
  }
  CONTEXT c{};
  c.ContextFlags = CONTEXT_ALL;
  c.Rax = (DWORD64)g[REG_RAX];
  c.Rbx = (DWORD64)g[REG_RBX];
  c.Rcx = (DWORD64)g[REG_RCX];
  c.Rdx = (DWORD64)g[REG_RDX];
  c.Rsi = (DWORD64)g[REG_RSI];
  c.Rdi = (DWORD64)g[REG_RDI];
  c.Rbp = (DWORD64)g[REG_RBP];
  c.Rsp = (DWORD64)g[REG_RSP];
  c.R8 = (DWORD64)g[REG_R8];
  c.R9 = (DWORD64)g[REG_R9];
  c.R10 = (DWORD64)g[REG_R10];
  c.R11 = (DWORD64)g[REG_R11];
  c.R12 = (DWORD64)g[REG_R12];
  c.R13 = (DWORD64)g[REG_R13];
  c.R14 = (DWORD64)g[REG_R14];
  c.R15 = (DWORD64)g[REG_R15];
  c.Rip = (DWORD64)g[REG_RIP];
  c.EFlags = (DWORD)g[REG_EFL];
  c.SegCs = (WORD)(g[REG_CSGSFS] & 0xFFFF);
  c.SegGs = (WORD)((g[REG_CSGSFS] >> 16) & 0xFFFF);
  c.SegFs = (WORD)((g[REG_CSGSFS] >> 32) & 0xFFFF);
  if (uc->uc_mcontext.fpregs) {
    memcpy(&c.FltSave, uc->uc_mcontext.fpregs, sizeof c.FltSave);
    c.MxCsr = c.FltSave.MxCsr;
  }
  host::CrashBlockFields f = host::ReadCrashBlock(g_crashBlock);
  f.tid = (uint32_t)gettid();
  f.exceptionCode = record.ExceptionCode;
  f.flags |= 1;  // the player will not go on
  host::WriteCrashBlock(g_crashBlock, f);
  memcpy(g_crashBlock + host::kCrashBlockExceptionOffset, &record, sizeof record);
  memcpy(g_crashBlock + host::kCrashBlockContextOffset, &c, sizeof c);
  char line[160];
  int n = snprintf(line, sizeof line, "player: fault tid %u code 0x%X at 0x%llx\n", f.tid, (unsigned)record.ExceptionCode,
                   (unsigned long long)c.Rip);
  if (n > 0) write(1, line, (size_t)n);
  SetEvent(g_crashEvent);
  WaitForSingleObject(g_responseEvent, 60000);
  // The fault takes its course: the default action ends the process with the signal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
  if (signal == SIGABRT) raise(SIGABRT);
}

void InstallFaultHandler() {
  // The handler runs on its own stack, so a stack overflow can still be reported.
  static uint8_t* altStack = static_cast<uint8_t*>(mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = 1 << 20;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = &OnFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE}) sigaction(s, &sa, nullptr);
}

void* WaitForEver(void*) {
  for (;;) pause();
  return nullptr;
}

// Recurses until the stack is gone.
volatile int g_recurse = 1;
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = (char)depth;
  return (g_recurse ? Recurse(depth + 1) : 0) + frame[0];
}

void Fault(const std::string& kind) {
  fflush(stdout);
  if (kind == "null-write") {
    g_faultCode = 0xC0000005u;
    *(volatile int*)(uintptr_t)0 = 1;
  } else if (kind == "abort") {
    g_faultCode = 0x40000015u;  // STATUS_FATAL_APP_EXIT, as the C runtime's abort reports it
    abort();
  } else if (kind == "stack-overflow") {
    g_faultCode = 0xC00000FDu;
    Recurse(0);
  } else if (kind == "heap-corruption") {
    g_faultCode = 0xC0000374u;
    // A block freed twice: the allocator detects it and aborts.
    char* volatile block = static_cast<char*>(malloc(64));
    free(block);
    free(block);
  }
}

void FillBlockDefaults() {
  host::CrashBlockFields f;
  f.magic = host::kCrashBlockMagic;
  f.pid = (uint32_t)getpid();
  f.tid = (uint32_t)gettid();
  f.size = host::kCrashBlockSize;
  f.exceptionCode = 0xC0000005u;
  f.flags = 0;
  host::WriteCrashBlock(g_crashBlock, f);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The handler reads the crash block out of this process; where the kernel restricts reading
  // another process's memory to its ancestors, the player allows it, as Windows lets the handler.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::string handler = SelfDir() + "/OvrixCrashHandler64";
  std::vector<std::string> handlerArgs;
  bool noStdin = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--handler" && i + 1 < argc) handler = argv[++i];
    else if (a == "--arg" && i + 1 < argc) handlerArgs.push_back(argv[++i]);
    else if (a == "--no-stdin") noStdin = true;
  }
  if (handlerArgs.empty()) handlerArgs = {"--attach", "{pid}", "{addr}"};

  FillBlockDefaults();
  HANDLE crashEvent = MakeEvent("OvrixCrashHandler_%u");
  HANDLE responseEvent = MakeEvent("OvrixCrashHandlerResp_%u");
  HANDLE terminateEvent = MakeEvent("OvrixCrashHandlerTerm_%u");
  if (!crashEvent || !responseEvent || !terminateEvent) {
    printf("player: events failed\n");
    return 100;
  }

  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 101;
  std::vector<std::string> args = {handler};
  for (auto& a : handlerArgs)
    args.push_back(Replace(Replace(a, "{pid}", std::to_string(getpid())), "{addr}",
                           std::to_string((unsigned long long)(uintptr_t)g_crashBlock)));
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (noStdin) posix_spawn_file_actions_addclose(&actions, 0);
  else posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  fflush(stdout);
  pid_t child = 0;
  int rc = posix_spawn(&child, handler.c_str(), &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  int pipeOut = pipeFds[1];
  if (rc != 0) {
    printf("player: cannot start %s (%d)\n", handler.c_str(), rc);
    return 102;
  }
  printf("player: handler pid %d\n", (int)child);
  printf("player: block %llu\n", (unsigned long long)(uintptr_t)g_crashBlock);
  fflush(stdout);
  g_crashEvent = crashEvent;
  g_responseEvent = responseEvent;
  InstallFaultHandler();

  for (; i < argc; ++i) {
    std::string step = argv[i];
    std::string value = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
    if (step.rfind("frame:", 0) == 0) {
      std::vector<uint8_t> payload = FromHex(value);
      uint64_t length = payload.size();
      WriteAll(pipeOut, &length, sizeof length);
      WriteAll(pipeOut, payload.data(), payload.size());
    } else if (step.rfind("raw:", 0) == 0) {
      std::vector<uint8_t> bytes = FromHex(value);
      WriteAll(pipeOut, bytes.data(), bytes.size());
    } else if (step == "close-pipe") {
      if (pipeOut >= 0) close(pipeOut);
      pipeOut = -1;
    } else if (step.rfind("block:", 0) == 0) {
      std::string field = value.substr(0, value.find('='));
      unsigned long long v = strtoull(value.substr(value.find('=') + 1).c_str(), nullptr, 0);
      host::CrashBlockFields f = host::ReadCrashBlock(g_crashBlock);
      if (field == "magic") f.magic = v;
      else if (field == "pid") f.pid = (uint32_t)v;
      else if (field == "size") f.size = (uint32_t)v;
      else if (field == "flags") f.flags = (uint8_t)v;
      host::WriteCrashBlock(g_crashBlock, f);
    } else if (step == "crash" || step == "crash-nowait") {
      SetEvent(crashEvent);
      if (step == "crash") {
        DWORD w = WaitForSingleObject(responseEvent, 10000);
        printf("player: %s\n", w == WAIT_OBJECT_0 ? "released" : "not released");
        fflush(stdout);
      }
    } else if (step == "terminate") {
      SetEvent(terminateEvent);
    } else if (step.rfind("hold-pipe:", 0) == 0) {
      if (fork() == 0) {
        // Only the pipe stays: the collected output must end when the player and handler do.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        usleep((useconds_t)atoi(value.c_str()) * 1000);
        _exit(0);
      }
    } else if (step.rfind("sleep:", 0) == 0) {
      usleep((useconds_t)atoi(value.c_str()) * 1000);
    } else if (step == "wait-handler") {
      int status = 0;
      waitpid(child, &status, 0);
      printf("player: handler exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status));
      fflush(stdout);
    } else if (step.rfind("exit:", 0) == 0) {
      fflush(stdout);
      _exit(atoi(value.c_str()));
    } else if (step.rfind("threads:", 0) == 0) {
      for (int n = atoi(value.c_str()); n > 0; --n) {
        pthread_t t;
        pthread_create(&t, nullptr, &WaitForEver, nullptr);
      }
    } else if (step.rfind("fault:", 0) == 0) {
      Fault(value);
    } else if (step == "die") {
      fflush(stdout);
      signal(SIGSEGV, SIG_DFL);
      raise(SIGSEGV);
    }
  }
  return 0;
}
