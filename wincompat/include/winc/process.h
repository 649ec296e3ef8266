// Process area of the Linux platform layer: the command line, standard handles and anonymous
// pipes, other processes (open, wait, exit code, memory, termination), process creation,
// environment variables, the temporary folder, the console, and the C runtime's failure handlers.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "winc/base.h"

extern "C" {

// --- command line --------------------------------------------------------------------------------
LPWSTR WINAPI GetCommandLineW(void);
LPSTR WINAPI GetCommandLineA(void);
// Splits a command line by the Windows rules; the result is one block freed with LocalFree.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

// --- standard handles and pipes ------------------------------------------------------------------
#define STD_INPUT_HANDLE ((DWORD)-10)
// The cast wraps the negative number to an unsigned one: -11 becomes 0xFFFFFFF5.
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
// Failure is INVALID_HANDLE_VALUE, while null means that no such handle is set, so callers must
// check for both.
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle);
// The caller owns both ends. A reader sees the end of the data after the last write handle is
// closed, so a parent that gave the write end to a child must close its own copy or its read keeps
// waiting.
BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);
// Leaves the data in the pipe. With a null buffer and size 0 it serves to ask how many bytes a
// read could take without blocking.
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                          LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
// Takes the handle of the blocked thread, not of the pipe. If that thread is not yet inside its
// read or write there is nothing to cancel, so a single call made too early does not stop a later
// read.
BOOL WINAPI CancelSynchronousIo(HANDLE hThread);
#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003
DWORD WINAPI GetFileType(HANDLE hFile);

// --- console -------------------------------------------------------------------------------------
BOOL WINAPI AllocConsole(void);
BOOL WINAPI FreeConsole(void);

// --- other processes -----------------------------------------------------------------------------
#define PROCESS_TERMINATE 0x0001
#define PROCESS_CREATE_THREAD 0x0002
#define PROCESS_VM_OPERATION 0x0008
#define PROCESS_VM_READ 0x0010
#define PROCESS_VM_WRITE 0x0020
#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_CREATE_PROCESS 0x0080
#define PROCESS_SET_INFORMATION 0x0200
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_SUSPEND_RESUME 0x0800
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
// The low 16 bits cover the specific rights above, including 0x1000; the two named constants add
// the standard rights and the right to wait on the handle.
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// A running process reports 259 (STILL_ACTIVE), which a finished one may also have returned. Wait
// on the handle to tell the two apart.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
DWORD WINAPI GetProcessId(HANDLE Process);
BOOL WINAPI ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                              SIZE_T* lpNumberOfBytesRead);

// --- process creation ----------------------------------------------------------------------------
#define STARTF_USESHOWWINDOW 0x00000001
// Goes in STARTUPINFOW.dwFlags, not in dwCreationFlags. Without it the three hStd fields are
// ignored; with it the handles must be inheritable and bInheritHandles must be TRUE.
#define STARTF_USESTDHANDLES 0x00000100
#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NO_WINDOW 0x08000000
#define DETACHED_PROCESS 0x00000008
// Says that lpEnvironment holds 16-bit text. Without it the same block would be read as 8-bit
// text, where the zero high byte of a Latin letter looks like a terminator.
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#ifndef SW_SHOW
// SW_SHOW alone guards all three names, so a header that defines it earlier must supply SW_HIDE
// and SW_SHOWNORMAL too.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#endif

typedef struct _STARTUPINFOW {
  // Set to sizeof(STARTUPINFOW) before the call, and zero the fields that are not used.
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  // After a successful CreateProcessW the caller owns both handles and must close hThread as well
  // as hProcess, even if it uses neither. The two ids are plain numbers and need no release.
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// lpCommandLine is not const because the call may write to it: pass a writable buffer, not a
// literal.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);

// --- folders -------------------------------------------------------------------------------------
DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// --- error mode ----------------------------------------------------------------------------------
#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004
#define SEM_NOOPENFILEERRORBOX 0x8000
// Replaces the whole mode and returns the previous one. To add a flag, combine it with the old
// value: 0x0001 | 0x0002 gives 0x0003.
UINT WINAPI SetErrorMode(UINT uMode);

// --- C runtime extensions that glibc lacks -------------------------------------------------------
// The wide-path status call on the layer's file model. `struct _stat` is the C library's
// `struct stat`.
#define _stat stat
// The _stat macro above does not touch this name, since the preprocessor replaces whole tokens; it
// does turn a plain _stat(...) call into stat(...).
int _wstat(const WCHAR* path, struct stat* status);

// The invalid-parameter handler takes wide texts; WCHAR is the layer's 16-bit character.
typedef void (*_invalid_parameter_handler)(const WCHAR* expression, const WCHAR* function, const WCHAR* file,
                                           unsigned int line, uintptr_t reserved);
// Returns the handler that was set before, so that a caller can restore it afterwards.
_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler);
#define _WRITE_ABORT_MSG 0x1
#define _CALL_REPORTFAULT 0x2

}  // extern "C"

extern "C" {

// --- critical sections and thread termination (used beside the core's threads) ----------------
typedef struct _RTL_CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
// Must run before the first Enter. The owning thread may enter again, but then needs as many Leave
// calls; delete the section when no thread holds or awaits it.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// The thread gets no chance to reach its own LeaveCriticalSection, so a section it holds can stay
// locked for the others.
BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);

// --- system version ------------------------------------------------------------------------------
typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
// The combined conditions are sums of the simple ones: greater-or-equal is 2 + 1 = 3,
// less-or-equal is 4 + 1 = 5.
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
typedef ULONGLONG DWORDLONG;
// Returns the extended mask and leaves its argument alone, so start from 0 and feed each result
// into the next call, one VER_ field at a time.
ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                               DWORDLONG dwlConditionMask);

}  // extern "C"
