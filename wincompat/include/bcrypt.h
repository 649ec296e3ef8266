// <bcrypt.h> for the Linux build: the CNG algorithm providers and key derivation of the platform
// layer.
#pragma once
#include "windows.h"

#ifndef _NTSTATUS_DEFINED
#define _NTSTATUS_DEFINED
typedef LONG NTSTATUS;
#endif
typedef void* BCRYPT_HANDLE;
typedef void* BCRYPT_ALG_HANDLE;

// Warning and error statuses have the top bit set, so as a 32-bit signed NTSTATUS they are
// negative: 0xC000000D fails the test and 0 passes. The inner cast matters, because the bare
// literal is a positive number.
#define BCRYPT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)

#define BCRYPT_SHA256_ALGORITHM TEXT("SHA256")
// Given when the provider is opened; the PBKDF2 derivation needs an HMAC handle as its hPrf.
#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008

#ifdef __cplusplus
extern "C" {
#endif

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags);
NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
// Lengths are byte counts, so no terminator is looked for. The caller owns pbDerivedKey and
// chooses through cbDerivedKey how many bytes are derived.
NTSTATUS WINAPI BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE hPrf, UCHAR* pbPassword, ULONG cbPassword, UCHAR* pbSalt,
                                      ULONG cbSalt, ULONGLONG cIterations, UCHAR* pbDerivedKey, ULONG cbDerivedKey,
                                      ULONG dwFlags);

#ifdef __cplusplus
}
#endif
