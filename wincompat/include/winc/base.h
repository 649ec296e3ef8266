// Base Windows x64 types, calling-convention macros and result codes for the Linux build.
// Sizes follow the LLP64 model of Windows x64: LONG/ULONG/DWORD/HRESULT are 32-bit, WCHAR is 16-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define WINAPI
#define APIENTRY
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define WINAPIV
#define __stdcall
#define __cdecl
#define __RPC_FAR
#define FAR
#define NEAR
// Repeated further down with identical text, which the preprocessor permits; a change to one must
// be made to both.
#define CONST const
#define VOID void

// __declspec(dllexport) maps to default visibility; other specifiers that the code uses are harmless.
#define __declspec(x) __WINC_DECLSPEC_##x
// __declspec(x) pastes its argument onto this prefix, so a specifier works only if it has a macro
// in this group. Another one leaves an unknown identifier behind and fails to compile.
#define __WINC_DECLSPEC_dllexport __attribute__((visibility("default")))
#define __WINC_DECLSPEC_dllimport
#define __WINC_DECLSPEC_noinline __attribute__((noinline))
#define __WINC_DECLSPEC_noreturn __attribute__((noreturn))
// Weak linkage lets several translation units define the same variable, with the linker settling
// on one.
#define __WINC_DECLSPEC_selectany __attribute__((weak))
#define __WINC_DECLSPEC_novtable
#define __forceinline inline __attribute__((always_inline))

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _COM_Outptr_
#define _COM_Outptr_opt_

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
// One byte, whereas BOOL is a four-byte int; swapping them changes structure layouts.
typedef unsigned char BOOLEAN;
typedef char CHAR;
// Linux wchar_t is 32 bits wide, so strings use char16_t and u"" literals. The C library's wcs
// functions do not fit these strings.
typedef char16_t WCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef int INT;
typedef unsigned int UINT;
// Built on int32_t because plain long is 64 bits on 64-bit Linux, which would alter structures
// that contain LONG.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t ULONG32;
typedef uint32_t DWORD;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef int64_t LONGLONG;
// On 64-bit Linux uint64_t is normally unsigned long, not unsigned long long, so Windows-style
// %llu formats can draw warnings.
typedef uint64_t ULONGLONG;
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef uint64_t DWORD_PTR;
typedef int64_t SSIZE_T;
typedef uint64_t SIZE_T;
typedef float FLOAT;
typedef double DOUBLE;
typedef int32_t HRESULT;
typedef WORD ATOM;
typedef DWORD LCID;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef DWORD* PDWORD;
typedef CHAR* PCHAR;
typedef DWORD64* PDWORD64;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef UINT* PUINT;
typedef INT* PINT;
typedef INT* LPINT;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONGLONG* PULONGLONG;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
// The T types are fixed to the wide form; there is no narrow variant to switch to.
typedef WCHAR* LPTSTR;
typedef const WCHAR* LPCTSTR;
typedef WCHAR TCHAR;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// The same C++ type as LPOLESTR, so the compiler cannot catch an ordinary string passed where a
// length-prefixed BSTR is required.
typedef OLECHAR* BSTR;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Gives each named handle its own pointer type, so passing an HWND for an HDC is a compile error,
// while both still convert to the void* HANDLE.
#define DECLARE_HANDLE(name) struct name##__ { int unused; }; typedef struct name##__* name
DECLARE_HANDLE(HINSTANCE);
typedef HINSTANCE HMODULE;
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HFONT);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HMONITOR);
DECLARE_HANDLE(HGDIOBJ__);
DECLARE_HANDLE(HBITMAP);
DECLARE_HANDLE(HRSRC);
DECLARE_HANDLE(HGLOBAL__);
typedef HICON HCURSOR;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
typedef void* FARPROC_TARGET;
// Cast to the target's real signature before calling; this type merely carries the address.
typedef intptr_t (*FARPROC)();

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL 0
#endif
#define CONST const
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// Has all bits set and is therefore not null, so a plain null test treats it as a valid handle.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define __TEXT_CAT(x) u##x
// The extra step expands a macro argument before u is pasted on. If NAME is "a", TEXT(NAME)
// becomes u"a" and not the identifier uNAME.
#define TEXT(x) __TEXT_CAT(x)
#define _T(x) __TEXT_CAT(x)

// The first argument is the low byte: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) ((WORD)(((BYTE)((a) & 0xff)) | ((WORD)((BYTE)((b) & 0xff))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)((a) & 0xffff)) | ((DWORD)((WORD)((b) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// Takes bits 16 to 31 and drops those above, so HIWORD(0x12345678) is 0x1234. The result is
// unsigned; signed coordinates need a cast to SHORT.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#define UNREFERENCED_PARAMETER(P) (void)(P)
// Works on real arrays. For a WCHAR* it would yield 8 / 2 = 4, whatever the buffer's length.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#define ZeroMemory(d, n) memset((d), 0, (n))
#define SecureZeroMemory(d, n) memset((d), 0, (n))
#define CopyMemory(d, s, n) memcpy((d), (s), (n))
// Accepts overlapping ranges, which CopyMemory, being memcpy, does not.
#define MoveMemory(d, s, n) memmove((d), (s), (n))
// Takes the length before the value, the reverse of memset.
#define FillMemory(d, n, v) memset((d), (v), (n))

// The halves overlay QuadPart in little-endian order: LowPart 0 with HighPart 1 reads as
// 4294967296. The unnamed struct and u are two spellings of the same bytes.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Aligned to 4 bytes, so do not cast its address to a 64-bit pointer; copy both halves through a
// ULARGE_INTEGER to do arithmetic.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // Sits between month and day, which matters in positional initializers.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef struct _RECT {
  // right and bottom lie just outside the area, so the width is right - left: 10 to 110 is 100.
  LONG left, top, right, bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagPOINT {
  LONG x, y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
  LONG cx, cy;
} SIZE, *PSIZE, *LPSIZE;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// GUIDs
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef GUID KNOWNFOLDERID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID& REFKNOWNFOLDERID;
typedef const GUID& REFPROPERTYKEY_GUID;

// A byte comparison is valid because the fields add up to 4 + 2 + 2 + 8 = 16 bytes with no
// padding.
inline bool operator==(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
#define InlineIsEqualGUID(a, b) IsEqualGUID(a, b)

// inline constexpr lets many source files include the same id while the program keeps one
// definition, so no separate file has to instantiate the GUIDs.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#define EXTERN_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

// __uuidof: each interface type declares its IID with WINC_UUID_DECL; the same code compiles against
// mingw-w64's __uuidof.
namespace wincompat {
// Declared without a body on purpose: __uuidof on a type that has no WINC_UUID_DECL stops at
// compile time instead of yielding a wrong id.
template <typename T>
struct uuid_of;
}
// Opens namespace wincompat itself, so it must be used at global scope, after the type has at
// least been declared.
#define WINC_UUID_DECL(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                 \
  namespace wincompat {                                                                 \
  template <>                                                                           \
  struct uuid_of<type> {                                                                \
    static constexpr GUID value = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};        \
  };                                                                                    \
  }
// mingw-w64's spelling, so that headers shared by both builds can declare interface ids one way.
#define __CRT_UUID_DECL(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  WINC_UUID_DECL(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)
// GNU __typeof__ takes a type or an expression, as __uuidof does.
#define __uuidof(x) (::wincompat::uuid_of<typename ::wincompat::uuid_strip<__typeof__(x)>::type>::value)
namespace wincompat {
// End of the recursion: a type that matches none of the specializations below is used as it
// stands.
template <typename T>
struct uuid_strip {
  using type = T;
};
// Lets __uuidof accept a pointer variable. For const IMFSample*& the steps are: drop the
// reference, drop the pointer, drop const, leaving IMFSample, whose id is then looked up.
template <typename T>
struct uuid_strip<T*> : uuid_strip<T> {};
template <typename T>
struct uuid_strip<T&> : uuid_strip<T> {};
// Also handles a const pointer such as IMFSample* const, where const has to go before the pointer
// specialization can match.
template <typename T>
struct uuid_strip<const T> : uuid_strip<T> {};
}  // namespace wincompat

#include "winerror.h"
