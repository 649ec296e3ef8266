// The debugging help library: the minidump writer, stack walks, symbols and modules, and the PE
// image directory lookup.
#pragma once
#include "windows.h"

extern "C" {

#pragma pack(push, 4)

// Declares the C interface for writing minidumps, walking stacks and turning addresses into
// symbols, source lines and modules. A typical trace starts a symbol session, loads modules, calls
// the stack walker once per frame and looks up each program counter it yields. The process handle
// ties these calls together, so the same one must be used from start to cleanup. The minidump
// parameter structures are packed to 4 bytes, and the declarations after them use the default
// alignment.
typedef enum _MINIDUMP_TYPE {
  MiniDumpNormal = 0x00000000,
  MiniDumpWithDataSegs = 0x00000001,
  MiniDumpWithFullMemory = 0x00000002,
  MiniDumpWithHandleData = 0x00000004,
} MINIDUMP_TYPE;

// With 4-byte packing the pointer sits at offset 4, not 8, so on a 64-bit build the structure
// takes 16 bytes, not 24. Code built without the packing would pass a wrong layout.
typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  // TRUE means ExceptionPointers is an address in the process being dumped; FALSE means it is
  // valid in the calling process.
  BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;

typedef struct _MINIDUMP_USER_STREAM {
  ULONG32 Type;
  ULONG BufferSize;
  PVOID Buffer;
} MINIDUMP_USER_STREAM, *PMINIDUMP_USER_STREAM;

typedef struct _MINIDUMP_USER_STREAM_INFORMATION {
  // Number of elements in UserStreamArray, not a size in bytes.
  ULONG UserStreamCount;
  PMINIDUMP_USER_STREAM UserStreamArray;
} MINIDUMP_USER_STREAM_INFORMATION, *PMINIDUMP_USER_STREAM_INFORMATION;

typedef struct _MINIDUMP_CALLBACK_INFORMATION {
  PVOID CallbackRoutine;
  PVOID CallbackParam;
} MINIDUMP_CALLBACK_INFORMATION, *PMINIDUMP_CALLBACK_INFORMATION;

#pragma pack(pop)

#define IMAGE_FILE_MACHINE_AMD64 0x8664
// Passed to ImageDirectoryEntryToDataEx to find the debug directory; an entry there whose Type is
// IMAGE_DEBUG_TYPE_CODEVIEW leads to the record that identifies the PDB.
#define IMAGE_DIRECTORY_ENTRY_DEBUG 6
#define IMAGE_DEBUG_TYPE_CODEVIEW 2

// These are bits to combine: the first three together give 0x16. SymSetOptions replaces the whole
// set, so add a bit to the value from SymGetOptions to keep the others.
#define SYMOPT_UNDNAME 0x00000002
#define SYMOPT_DEFERRED_LOADS 0x00000004
#define SYMOPT_LOAD_LINES 0x00000010
#define SYMOPT_FAIL_CRITICAL_ERRORS 0x00000200

#define UNDNAME_COMPLETE 0x0000
#define UNDNAME_NAME_ONLY 0x1000

#define SLMFLAG_VIRTUAL 0x1

// An image can hold several of these in a row. Each takes 28 bytes, so a directory size of 56
// means two entries.
typedef struct _IMAGE_DEBUG_DIRECTORY {
  DWORD Characteristics;
  DWORD TimeDateStamp;
  WORD MajorVersion;
  WORD MinorVersion;
  DWORD Type;
  DWORD SizeOfData;
  // Relative to the image base once the image is mapped, whereas PointerToRawData is an offset in
  // the file. The way the image was loaded decides which one to use.
  DWORD AddressOfRawData;
  DWORD PointerToRawData;
} IMAGE_DEBUG_DIRECTORY, *PIMAGE_DEBUG_DIRECTORY;

typedef struct _IMAGE_SECTION_HEADER IMAGE_SECTION_HEADER, *PIMAGE_SECTION_HEADER;

typedef enum { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat } ADDRESS_MODE;

// With AddrModeFlat, Offset alone is the full address.
typedef struct _tagADDRESS64 {
  DWORD64 Offset;
  WORD Segment;
  ADDRESS_MODE Mode;
} ADDRESS64, *LPADDRESS64;

typedef struct _KDHELP64 {
  DWORD64 Thread;
  DWORD ThCallbackStack;
  DWORD ThCallbackBStore;
  DWORD NextCallback;
  DWORD FramePointer;
  DWORD64 KiCallUserMode;
  DWORD64 KeUserCallbackDispatcher;
  DWORD64 SystemRangeStart;
  DWORD64 KiUserExceptionDispatcher;
  DWORD64 StackBase;
  DWORD64 StackLimit;
  DWORD BuildVersion;
  DWORD RetpolineStubFunctionTableSize;
  DWORD64 RetpolineStubFunctionTable;
  DWORD RetpolineStubOffset;
  DWORD RetpolineStubSize;
  DWORD64 Reserved0[2];
} KDHELP64, *PKDHELP64;

// Both input and output of StackWalk64. Before the first call, zero it and fill in the program
// counter, frame and stack addresses with their modes; then pass the same structure back
// unchanged, because it carries the walk's state.
typedef struct _tagSTACKFRAME64 {
  ADDRESS64 AddrPC;
  ADDRESS64 AddrReturn;
  ADDRESS64 AddrFrame;
  ADDRESS64 AddrStack;
  ADDRESS64 AddrBStore;
  PVOID FuncTableEntry;
  DWORD64 Params[4];
  BOOL Far;
  BOOL Virtual;
  DWORD64 Reserved[3];
  KDHELP64 KdHelp;
} STACKFRAME64, *LPSTACKFRAME64;

typedef struct _IMAGEHLP_SYMBOL64 {
  DWORD SizeOfStruct;
  DWORD64 Address;
  DWORD Size;
  DWORD Flags;
  DWORD MaxNameLength;
  // Start of a buffer that runs past the structure. Allocate the extra characters, set
  // MaxNameLength to the room for the name, and keep SizeOfStruct at the size of the structure
  // alone.
  CHAR Name[1];
} IMAGEHLP_SYMBOL64, *PIMAGEHLP_SYMBOL64;

typedef struct _IMAGEHLP_LINE64 {
  // Must be set before the call, as the library uses it to check which layout the caller has.
  DWORD SizeOfStruct;
  PVOID Key;
  DWORD LineNumber;
  PCHAR FileName;
  DWORD64 Address;
} IMAGEHLP_LINE64, *PIMAGEHLP_LINE64;

typedef enum {
  SymNone = 0,
  SymCoff,
  SymCv,
  SymPdb,
  SymExport,
  SymDeferred,
  SymSym,
  SymDia,
  SymVirtual,
  NumSymTypes
} SYM_TYPE;

typedef struct _IMAGEHLP_MODULE64 {
  DWORD SizeOfStruct;
  DWORD64 BaseOfImage;
  DWORD ImageSize;
  DWORD TimeDateStamp;
  DWORD CheckSum;
  DWORD NumSyms;
  SYM_TYPE SymType;
  CHAR ModuleName[32];
  CHAR ImageName[256];
  CHAR LoadedImageName[256];
  CHAR LoadedPdbName[256];
  DWORD CVSig;
  CHAR CVData[MAX_PATH * 3];
  DWORD PdbSig;
  // Together with PdbAge this identifies the matching PDB; a file with the same name but another
  // signature belongs to a different build.
  GUID PdbSig70;
  DWORD PdbAge;
  BOOL PdbUnmatched;
  BOOL DbgUnmatched;
  BOOL LineNumbers;
  BOOL GlobalSymbols;
  BOOL TypeInfo;
  BOOL SourceIndexed;
  BOOL Publics;
} IMAGEHLP_MODULE64, *PIMAGEHLP_MODULE64;

typedef struct _MODLOAD_DATA MODLOAD_DATA, *PMODLOAD_DATA;

typedef BOOL(CALLBACK* PREAD_PROCESS_MEMORY_ROUTINE64)(HANDLE hProcess, DWORD64 qwBaseAddress, PVOID lpBuffer,
                                                        DWORD nSize, LPDWORD lpNumberOfBytesRead);
typedef PVOID(CALLBACK* PFUNCTION_TABLE_ACCESS_ROUTINE64)(HANDLE ahProcess, DWORD64 AddrBase);
typedef DWORD64(CALLBACK* PGET_MODULE_BASE_ROUTINE64)(HANDLE hProcess, DWORD64 Address);
typedef DWORD64(CALLBACK* PTRANSLATE_ADDRESS_ROUTINE64)(HANDLE hProcess, HANDLE hThread, LPADDRESS64 lpaddr);
typedef PVOID(CALLBACK* PSYMBOL_FUNCENTRY_CALLBACK64)(HANDLE hProcess, ULONG64 AddrBase, ULONG64 UserContext);

// Must succeed before the other Sym calls that take this process handle, and SymCleanup ends the
// session. With fInvadeProcess TRUE it also loads symbols for the modules already in the process.
BOOL WINAPI SymInitialize(HANDLE hProcess, PCSTR UserSearchPath, BOOL fInvadeProcess);
BOOL WINAPI SymCleanup(HANDLE hProcess);
DWORD WINAPI SymGetOptions(void);
DWORD WINAPI SymSetOptions(DWORD SymOptions);
BOOL WINAPI SymGetSearchPath(HANDLE hProcess, PSTR SearchPath, DWORD SearchPathLength);
DWORD64 WINAPI SymLoadModule64(HANDLE hProcess, HANDLE hFile, PCSTR ImageName, PCSTR ModuleName, DWORD64 BaseOfDll,
                               DWORD SizeOfDll);
// Returns the module's base address. Zero can also mean the module was already loaded, in which
// case the last error is ERROR_SUCCESS.
DWORD64 WINAPI SymLoadModuleEx(HANDLE hProcess, HANDLE hFile, PCSTR ImageName, PCSTR ModuleName, DWORD64 BaseOfDll,
                               DWORD DllSize, PMODLOAD_DATA Data, DWORD Flags);
BOOL WINAPI SymGetModuleInfo64(HANDLE hProcess, DWORD64 qwAddr, PIMAGEHLP_MODULE64 ModuleInfo);
DWORD64 WINAPI SymGetModuleBase64(HANDLE hProcess, DWORD64 qwAddr);
PVOID WINAPI SymFunctionTableAccess64(HANDLE hProcess, DWORD64 AddrBase);
// The displacement is the distance in bytes from the symbol's start to qwAddr. It is 64 bits wide
// here but 32 bits in SymGetLineFromAddr64, so the two calls cannot share a variable.
BOOL WINAPI SymGetSymFromAddr64(HANDLE hProcess, DWORD64 qwAddr, PDWORD64 pdwDisplacement, PIMAGEHLP_SYMBOL64 Symbol);
BOOL WINAPI SymGetLineFromAddr64(HANDLE hProcess, DWORD64 qwAddr, PDWORD pdwDisplacement, PIMAGEHLP_LINE64 Line64);
DWORD WINAPI UnDecorateSymbolName(PCSTR name, PSTR outputString, DWORD maxStringLength, DWORD flags);
BOOL WINAPI SymRegisterFunctionEntryCallback64(HANDLE hProcess, PSYMBOL_FUNCENTRY_CALLBACK64 CallbackFunction,
                                               ULONG64 UserContext);
// Each call advances by one frame, and FALSE ends the walk. ContextRecord may be modified on the
// way, so pass a copy if the original context is needed later.
BOOL WINAPI StackWalk64(DWORD MachineType, HANDLE hProcess, HANDLE hThread, LPSTACKFRAME64 StackFrame,
                        PVOID ContextRecord, PREAD_PROCESS_MEMORY_ROUTINE64 ReadMemoryRoutine,
                        PFUNCTION_TABLE_ACCESS_ROUTINE64 FunctionTableAccessRoutine,
                        PGET_MODULE_BASE_ROUTINE64 GetModuleBaseRoutine,
                        PTRANSLATE_ADDRESS_ROUTINE64 TranslateAddress);
// MappedAsImage must be TRUE for an image mapped by the loader and FALSE for a plain view of the
// file, since data lies at different offsets in the two.
PVOID WINAPI ImageDirectoryEntryToDataEx(PVOID Base, BOOLEAN MappedAsImage, USHORT DirectoryEntry, PULONG Size,
                                         PIMAGE_SECTION_HEADER* FoundHeader);

BOOL WINAPI MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                              PMINIDUMP_CALLBACK_INFORMATION CallbackParam);

}  // extern "C"
