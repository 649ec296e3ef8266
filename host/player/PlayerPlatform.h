// What the fake player does through its operating system: the handler process with the pipe on
// its standard input, the pipe's writes and close, a process that holds the pipe open, and the
// player's own ends. host/player/linux/ and host/player/windows/ implement it.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace player {

std::string SelfDir();
uint32_t ProcessId();
uint32_t ThreadId();
// Lets the handler read this process's memory where the system restricts it.
void AllowMemoryReads();

// Starts the handler with the pipe's read end (or nothing) as its standard input and this
// process's output and error; the handler's process id, or 0 with *error set.
uint32_t StartHandler(const std::string& program, const std::vector<std::string>& args, bool noStdin,
                      std::string* error);
void WritePipe(const void* data, size_t n);
void ClosePipe();
// A separate process keeps the pipe's write end open for `ms` milliseconds more.
void HoldPipe(int ms);
// Waits for the handler's end: its exit code as the system reports it.
int WaitHandler();
void SleepMs(int ms);
[[noreturn]] void ExitNow(int code);
// Ends the player with an access violation.
[[noreturn]] void Die();
// Output that does not go through stdio (safe inside a fault handler).
void WriteOutput(const char* text, size_t n);
void StartIdleThreads(int count);
// From now on a fault of any thread is described as the system does (exception record and the
// thread's context) to `report` on the faulting thread; then the fault takes its course.
using FaultReporter = void (*)(const EXCEPTION_RECORD& record, const CONTEXT& context);
void InstallFaultHandler(FaultReporter report);
// Faults for real: null-write, abort, stack-overflow or heap-corruption.
void Fault(const std::string& kind);
// Runs instead of the player when the program is started as the pipe holder; false otherwise.
bool RunAsPipeHolder(int argc, char** argv);

}  // namespace player
