#include "../PlayerPlatform.h"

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

extern char** environ;

namespace player {
namespace {
int g_pipeOut = -1;
pid_t g_handler = 0;
FaultReporter g_report = nullptr;
DWORD g_faultCode = 0xC0000005u;  // the exception code the engine reports for the fault under way

// The signal as the system describes a fault: the exception record and the thread's context.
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
  if (g_report) g_report(record, c);
  // The fault takes its course: the default action ends the process with the signal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
  if (signal == SIGABRT) raise(SIGABRT);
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

void WriteOutput(const char* text, size_t n) {
  if (write(1, text, n) < 0) return;
}

void StartIdleThreads(int count) {
  for (; count > 0; --count) {
    pthread_t t;
    pthread_create(&t, nullptr, &WaitForEver, nullptr);
  }
}

void InstallFaultHandler(FaultReporter report) {
  g_report = report;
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

void Fault(const std::string& kind) {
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

bool RunAsPipeHolder(int, char**) { return false; }

}  // namespace player
