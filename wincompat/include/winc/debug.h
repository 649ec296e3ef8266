// Debugging area of the Linux platform layer: the x64 thread context and exception record, and the
// calls that open, suspend and read the threads of another process.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "winc/base.h"

extern "C" {

typedef struct alignas(16) _M128A {
  ULONGLONG Low;
  LONGLONG High;
} M128A, *PM128A;

// The FXSAVE image of the x87, MMX and SSE state.
typedef struct alignas(16) _XSAVE_FORMAT {
  // The fields up to MxCsr_Mask fill 32 bytes; with 128 for FloatRegisters, 256 for XmmRegisters
  // and 96 reserved, the image is the 512 bytes that FXSAVE writes.
  WORD ControlWord;
  WORD StatusWord;
  BYTE TagWord;
  BYTE Reserved1;
  WORD ErrorOpcode;
  DWORD ErrorOffset;
  WORD ErrorSelector;
  WORD Reserved2;
  DWORD DataOffset;
  WORD DataSelector;
  WORD Reserved3;
  DWORD MxCsr;
  DWORD MxCsr_Mask;
  // An x87 register is 80 bits wide but takes a 16-byte slot here.
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  BYTE Reserved4[96];
} XSAVE_FORMAT, XMM_SAVE_AREA32, *PXMM_SAVE_AREA32;

// This bit is part of each CONTEXT_ group below, so a plain AND is not a test: CONTEXT_CONTROL &
// CONTEXT_INTEGER is 0x00100000, not zero. Compare the masked value with the whole group.
#define CONTEXT_AMD64 0x00100000L
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1L)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x2L)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x4L)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x8L)
#define CONTEXT_DEBUG_REGISTERS (CONTEXT_AMD64 | 0x10L)
// Comes to 0x10000B; segment and debug registers are left out, and CONTEXT_ALL adds them.
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)
#define CONTEXT_ALL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT | CONTEXT_DEBUG_REGISTERS)

// The x64 thread context, 1232 bytes.
typedef struct alignas(16) _CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  // Input as well as output: the caller sets it before GetThreadContext to choose which register
  // groups are filled in.
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  // Two views of the same bytes. Header covers the 32 bytes of control fields and Legacy the x87
  // slots, so Xmm0 lies on FltSave.XmmRegisters[0].
  union {
    XMM_SAVE_AREA32 FltSave;
    struct {
      M128A Header[2];
      M128A Legacy[8];
      M128A Xmm0, Xmm1, Xmm2, Xmm3, Xmm4, Xmm5, Xmm6, Xmm7;
      M128A Xmm8, Xmm9, Xmm10, Xmm11, Xmm12, Xmm13, Xmm14, Xmm15;
    };
  };
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip;
  DWORD64 LastBranchFromRip;
  DWORD64 LastExceptionToRip;
  DWORD64 LastExceptionFromRip;
} CONTEXT, *PCONTEXT, *LPCONTEXT;
// These checks catch a base type of the wrong width, such as a DWORD built on Linux's 64-bit long,
// which would shift the registers after it.
static_assert(sizeof(CONTEXT) == 1232, "x64 CONTEXT");
static_assert(offsetof(CONTEXT, Rsp) == 0x98 && offsetof(CONTEXT, Rip) == 0xF8, "x64 CONTEXT");

#define EXCEPTION_MAXIMUM_PARAMETERS 15
typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  // Number of leading ExceptionInformation entries that are valid. An access violation has two:
  // the kind of access, then the address.
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;
static_assert(sizeof(EXCEPTION_RECORD) == 152, "x64 EXCEPTION_RECORD");

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

#define EXCEPTION_ACCESS_VIOLATION ((DWORD)0xC0000005L)
#define EXCEPTION_STACK_OVERFLOW ((DWORD)0xC00000FDL)
#define EXCEPTION_ILLEGAL_INSTRUCTION ((DWORD)0xC000001DL)
#define EXCEPTION_INT_DIVIDE_BY_ZERO ((DWORD)0xC0000094L)
#define STATUS_HEAP_CORRUPTION ((DWORD)0xC0000374L)
#define STATUS_STACK_BUFFER_OVERRUN ((DWORD)0xC0000409L)

#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_GET_CONTEXT 0x0008
#define THREAD_SET_CONTEXT 0x0010
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800
// Comes to 0x1FFFFF. The two named parts are defined in kernel.h and are looked up where this
// macro is used.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

// Unwinding the calling process's own stack.
typedef struct _RUNTIME_FUNCTION {
  // The three fields are 32-bit offsets from the module's image base, not pointers. The range runs
  // from BeginAddress up to, but not including, EndAddress.
  DWORD BeginAddress;
  DWORD EndAddress;
  DWORD UnwindData;
} RUNTIME_FUNCTION, *PRUNTIME_FUNCTION;

#define UNWIND_HISTORY_TABLE_SIZE 12
typedef struct _UNWIND_HISTORY_TABLE_ENTRY {
  DWORD64 ImageBase;
  PRUNTIME_FUNCTION FunctionEntry;
} UNWIND_HISTORY_TABLE_ENTRY, *PUNWIND_HISTORY_TABLE_ENTRY;

typedef struct _UNWIND_HISTORY_TABLE {
  DWORD Count;
  BYTE LocalHint;
  BYTE GlobalHint;
  BYTE Search;
  BYTE Once;
  DWORD64 LowAddress;
  DWORD64 HighAddress;
  UNWIND_HISTORY_TABLE_ENTRY Entry[UNWIND_HISTORY_TABLE_SIZE];
} UNWIND_HISTORY_TABLE, *PUNWIND_HISTORY_TABLE;

// Left incomplete, so code that includes this header can pass a pointer, usually null, but cannot
// create one.
typedef struct _KNONVOLATILE_CONTEXT_POINTERS KNONVOLATILE_CONTEXT_POINTERS, *PKNONVOLATILE_CONTEXT_POINTERS;
typedef void* PEXCEPTION_ROUTINE;

#define UNW_FLAG_NHANDLER 0x0

void WINAPI RtlCaptureContext(PCONTEXT ContextRecord);
// Null means a leaf function without unwind data: its return address is at Rsp, so the walker
// loads Rip from there and adds 8 to Rsp.
PRUNTIME_FUNCTION WINAPI RtlLookupFunctionEntry(DWORD64 ControlPc, PDWORD64 ImageBase,
                                                PUNWIND_HISTORY_TABLE HistoryTable);
// Rewrites ContextRecord in place to the caller's frame. A stack walk therefore starts from
// RtlCaptureContext and repeats lookup and unwind with the new Rip.
PEXCEPTION_ROUTINE WINAPI RtlVirtualUnwind(DWORD HandlerType, DWORD64 ImageBase, DWORD64 ControlPc,
                                           PRUNTIME_FUNCTION FunctionEntry, PCONTEXT ContextRecord,
                                           PVOID* HandlerData, PDWORD64 EstablisherFrame,
                                           PKNONVOLATILE_CONTEXT_POINTERS ContextPointers);

HANDLE WINAPI OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
// Returns the previous suspend count, or (DWORD)-1 on failure. Each success needs its own
// ResumeThread.
DWORD WINAPI SuspendThread(HANDLE hThread);
// Call it after SuspendThread; the registers of a running thread are not a meaningful snapshot.
BOOL WINAPI GetThreadContext(HANDLE hThread, LPCONTEXT lpContext);

}  // extern "C"
