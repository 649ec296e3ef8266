// Kernel services of the Linux platform layer: handles, events, waits, threads, timers,
// wait-on-address, TLS, errors, performance counters, modules, code pages, message texts, environment.
#pragma once
#include <cstdarg>
#include "winc/base.h"

extern "C" {

// --- errors --------------------------------------------------------------------------------------
DWORD WINAPI GetLastError(void);
// The value is kept per thread. Set it to 0 before calls whose failure value can also be a valid
// result.
void WINAPI SetLastError(DWORD dwErrCode);

// --- handles -------------------------------------------------------------------------------------
BOOL WINAPI CloseHandle(HANDLE hObject);
// Closes the source handle as part of the call, even if the duplication fails.
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
// Turns the pseudo handle from GetCurrentThread into a real one that other threads can use.
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// --- reading and writing any handle (files, pipes, console streams) ----------------------------
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    // A 64-bit file position in two halves: 6 GiB is Offset 0x80000000 and OffsetHigh 1. Pointer
    // overlays the same bytes.
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  // Signalled when the operation completes. The structure and the data buffer must stay valid
  // until then.
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
// Can succeed with fewer bytes than asked for. On a file read synchronously, TRUE with 0 bytes
// read means the end of the file.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);

// --- synchronisation -----------------------------------------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
// Equals (DWORD)-1, and is also the number that INFINITE has as a timeout; here it is a result,
// with the cause in GetLastError.
#define WAIT_FAILED 0xFFFFFFFFu
// Upper limit for nCount in the multiple waits; larger sets have to be split.
#define MAXIMUM_WAIT_OBJECTS 64

#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define EVENT_MODIFY_STATE 0x0002
// Comes to 0x1F0003.
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define TIMER_MODIFY_STATE 0x0002
#define TIMER_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
// These bits replace the two BOOL arguments of CreateEventW when CreateEventExW is used: manual
// reset and initially set together are 3.
#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002

// Returns null on failure. If the name already exists, the existing event is opened, GetLastError
// gives ERROR_ALREADY_EXISTS, and the reset mode and initial state passed here are ignored.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName);
HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess);
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
// An auto-reset event lets one waiter through and clears itself; a manual-reset event stays set
// until ResetEvent. Setting an event that is already set is not counted.
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
// When waiting for one of several, the result minus WAIT_OBJECT_0 is the index of the signalled
// handle, the lowest if several are ready. Put handles that must win, such as a stop event, first.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
// With bAlertable TRUE the wait can end with WAIT_IO_COMPLETION after running queued calls, so
// callers must be ready to wait again.
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable);

typedef void(CALLBACK* PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                         DWORD dwTimerHighValue);
HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset, LPCWSTR lpTimerName);
HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName, DWORD dwFlags,
                                     DWORD dwDesiredAccess);
// lpDueTime counts in 100 ns units, and a negative value is relative to now: 10 ms is -100000.
// lPeriod is in milliseconds, and 0 makes the timer fire once.
BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, BOOL fResume);
// Stops the timer without signalling it, so a thread waiting on it keeps waiting.
BOOL WINAPI CancelWaitableTimer(HANDLE hTimer);

// Sleeps only while the value at Address still equals the one at CompareAddress. It can return
// without a change, so callers reread the value in a loop. AddressSize must be 1, 2, 4 or 8.
BOOL WINAPI WaitOnAddress(volatile VOID* Address, PVOID CompareAddress, SIZE_T AddressSize, DWORD dwMilliseconds);
// Change the value first, then wake; a waiter woken earlier would see the old value and sleep
// again.
void WINAPI WakeByAddressSingle(PVOID Address);
void WINAPI WakeByAddressAll(PVOID Address);

// One pointer wide, and all zero means unlocked, so SRWLOCK_INIT and InitializeSRWLock are
// equivalent and no destroy call exists. It must not be copied or moved while in use.
typedef struct _RTL_SRWLOCK {
  PVOID Ptr;
} SRWLOCK, *PSRWLOCK;
#define SRWLOCK_INIT {0}
void WINAPI InitializeSRWLock(PSRWLOCK SRWLock);
// Not recursive: a thread that already holds the lock deadlocks here. A shared hold cannot be
// upgraded either; release it first.
void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock);
void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
void WINAPI AcquireSRWLockShared(PSRWLOCK SRWLock);
void WINAPI ReleaseSRWLockShared(PSRWLOCK SRWLock);
BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK SRWLock);

// --- threads -------------------------------------------------------------------------------------
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
#define CREATE_SUSPENDED 0x00000004
// Also what GetExitCodeThread reports for a running thread, so a thread that returns 259 looks
// alive. Wait on the handle to be sure.
#define STILL_ACTIVE 259
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

// With CREATE_SUSPENDED the thread does not start until ResumeThread. lpParameter must outlive its
// use in the new thread. Closing the returned handle does not stop the thread.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
// Returns the previous suspend count, so 1 means that the thread now runs; (DWORD)-1 is failure.
DWORD WINAPI ResumeThread(HANDLE hThread);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI GetCurrentThreadId(void);
// A pseudo handle that means whichever thread uses it, so passing it to another thread refers to
// that other thread.
HANDLE WINAPI GetCurrentThread(void);
DWORD WINAPI GetCurrentProcessId(void);
HANDLE WINAPI GetCurrentProcess(void);
DWORD WINAPI GetThreadId(HANDLE Thread);
void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
BOOL WINAPI SwitchToThread(void);
typedef void(CALLBACK* PAPCFUNC)(ULONG_PTR Parameter);
// The function runs on the target thread, and only once that thread enters an alertable wait, such
// as SleepEx with bAlertable TRUE.
DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);
[[noreturn]] void WINAPI ExitProcess(UINT uExitCode);
// Only starts the termination of another process; wait on its handle to know that it has ended.
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
// The index is valid in the whole process, while the value stored under it is separate for each
// thread and starts as null.
DWORD WINAPI TlsAlloc(void);
LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex);
BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
// Frees the index only; memory that the stored pointers refer to must be released by its owners.
BOOL WINAPI TlsFree(DWORD dwTlsIndex);

// --- time ----------------------------------------------------------------------------------------
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Counts per second, constant while the system runs, so it can be read once. Elapsed seconds are
// the counter difference divided by this.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
// Wraps to 0 after about 49.7 days. An unsigned difference stays right across one wrap: 0x10 -
// 0xFFFFFFF0 is 0x20, or 32 ms.
DWORD WINAPI GetTickCount(void);
ULONGLONG WINAPI GetTickCount64(void);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

// --- modules -------------------------------------------------------------------------------------
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
// No reference is added, so the handle must not be passed to FreeLibrary.
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
// lpModuleName is then an address inside the module, cast to a string pointer, not a name.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// Adds no reference; the handle holds only as long as something else keeps the module loaded.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
// A result equal to nSize means that the path was cut off; retry with a larger buffer.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
typedef BOOL(CALLBACK* ENUMRESNAMEPROCA)(HMODULE hModule, LPCSTR lpType, LPSTR lpName, LONG_PTR lParam);
// The callback returns TRUE to go on and FALSE to stop.
BOOL WINAPI EnumResourceNamesA(HMODULE hModule, LPCSTR lpType, ENUMRESNAMEPROCA lpEnumFunc, LONG_PTR lParam);
// First step of a chain: LoadResource takes the result, LockResource turns that into a pointer,
// and SizeofResource gives the length. The data belongs to the module, so it is not freed and ends
// with it.
HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// --- code pages ----------------------------------------------------------------------------------
#define CP_ACP 0
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
// cbMultiByte -1 converts through the terminator and counts it in the result; an explicit length
// adds none. With cchWideChar 0 nothing is written and the needed size is returned. "abc" with -1
// gives 4, with 3 gives 3. A result of 0 is failure.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
// With CP_UTF8 the last two pointers must be null.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

// Results start at 1 because 0 reports failure; subtract 2 for the usual negative, zero or
// positive order.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
int WINAPI CompareStringOrdinal(LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2, int cchCount2,
                                BOOL bIgnoreCase);

// --- message texts and local memory --------------------------------------------------------------
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
// Needed for system messages, whose %1 placeholders would otherwise be filled from arguments that
// the caller does not have.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_NEUTRAL 0x00
// The sublanguage sits above the low 10 bits: MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is 0x0400.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really the address of a pointer cast to LPWSTR;
// the call stores a new block there, to be freed with LocalFree. The result is a character count,
// 0 on failure.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list* Arguments);
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, va_list* Arguments);
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns null on success and the handle itself on failure, the reverse of most calls here.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// --- environment ---------------------------------------------------------------------------------
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
// 0 can mean a missing variable or an empty value; GetLastError tells them apart. A result larger
// than nSize is the size needed.
DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// A null lpValue removes the variable.
BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
// The returned count includes the terminator, unlike the successful result of
// GetEnvironmentVariableW.
DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

// --- debugging -----------------------------------------------------------------------------------
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
BOOL WINAPI IsDebuggerPresent(void);
void WINAPI DebugBreak(void);

}  // extern "C"

// --- interlocked operations (compiler intrinsics on Windows) -------------------------------------
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, so the caller that sees 0 dropped the last reference.
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// On a mismatch the builtin writes the value it found into cmp; on a match cmp already equals the
// old value. Returning cmp thus gives the old value either way, and the swap took place if it
// equals the comparand passed in.
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG v, LONG cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
// Returns the value from before the addition, unlike InterlockedIncrement: adding 5 to 10 returns
// 10.
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedIncrement64(volatile LONG64* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(volatile LONG64* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(volatile LONG64* p, LONG64 v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 v, LONG64 cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
inline void* InterlockedCompareExchangePointer(void* volatile* p, void* v, void* cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
inline void* InterlockedExchangePointer(void* volatile* p, void* v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// The x86 PAUSE instruction for spin loops; it does not give up the time slice as SwitchToThread
// does.
#define YieldProcessor() __builtin_ia32_pause()
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
