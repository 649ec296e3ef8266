// CNG algorithm providers and PBKDF2, over Mbed TLS's message digests.
// Leaves out: every algorithm but SHA256 (plain or HMAC), named implementations, the other
// BCrypt calls, and the property calls on providers.
#include <bcrypt.h>

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include <mutex>
#include <set>

#include "wincompat/layer.h"

namespace {

struct Provider {
  bool hmac;
};

struct Providers {
  std::mutex lock;
  std::set<Provider*> open;
};
Providers& P() {
  static Providers* p = new Providers;
  return *p;
}

bool IsOpen(Provider* p) {
  std::lock_guard<std::mutex> g(P().lock);
  return P().open.count(p) != 0;
}

// An injected failure comes back as the status itself, as the calls report through their result.
bool Injected(const char* api, NTSTATUS* status) {
  uint32_t code = 0;
  if (!wincompat::detail::CallFails(api, &code)) return false;
  *status = (NTSTATUS)code;
  return true;
}

}  // namespace

extern "C" {

// Leaves out: every algorithm but "SHA256"; a pszImplementation other than null is not looked at.
NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR,
                                            ULONG dwFlags) {
  NTSTATUS injected;
  if (Injected("BCryptOpenAlgorithmProvider", &injected)) return injected;
  if (!phAlgorithm || !pszAlgId) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  if (dwFlags & ~(ULONG)BCRYPT_ALG_HANDLE_HMAC_FLAG) return STATUS_INVALID_PARAMETER;
  if (wincompat::detail::Utf16ToUtf8((const char16_t*)pszAlgId) != "SHA256") return STATUS_NOT_FOUND;
  Provider* p = new Provider{(dwFlags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0};
  std::lock_guard<std::mutex> g(P().lock);
  P().open.insert(p);
  *phAlgorithm = p;
  return STATUS_SUCCESS;
}

// Leaves out: nothing beyond the open call's limits.
NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG) {
  NTSTATUS injected;
  if (Injected("BCryptCloseAlgorithmProvider", &injected)) return injected;
  Provider* p = (Provider*)hAlgorithm;
  {
    std::lock_guard<std::mutex> g(P().lock);
    if (!P().open.erase(p)) return STATUS_INVALID_HANDLE;
  }
  delete p;
  return STATUS_SUCCESS;
}

// Leaves out: pseudo-random functions other than HMAC-SHA256 (the only provider the layer opens).
NTSTATUS WINAPI BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE hPrf, UCHAR* pbPassword, ULONG cbPassword, UCHAR* pbSalt,
                                      ULONG cbSalt, ULONGLONG cIterations, UCHAR* pbDerivedKey, ULONG cbDerivedKey,
                                      ULONG dwFlags) {
  NTSTATUS injected;
  if (Injected("BCryptDeriveKeyPBKDF2", &injected)) return injected;
  Provider* p = (Provider*)hPrf;
  if (!IsOpen(p)) return STATUS_INVALID_HANDLE;
  // PBKDF2 needs a keyed hash: a plain SHA256 provider is refused, as the system does.
  if (!p->hmac) return STATUS_INVALID_HANDLE;
  if (dwFlags != 0 || cIterations == 0 || cIterations > 0xFFFFFFFFull || !pbDerivedKey || cbDerivedKey == 0 ||
      (cbPassword && !pbPassword) || (cbSalt && !pbSalt))
    return STATUS_INVALID_PARAMETER;
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  NTSTATUS status = STATUS_SUCCESS;
  static const unsigned char kNone = 0;
  if (mbedtls_md_setup(&ctx, info, 1) != 0) {
    status = STATUS_NO_MEMORY;
  } else if (mbedtls_pkcs5_pbkdf2_hmac(&ctx, cbPassword ? pbPassword : &kNone, cbPassword, cbSalt ? pbSalt : &kNone,
                                       cbSalt, (unsigned int)cIterations, cbDerivedKey, pbDerivedKey) != 0) {
    status = STATUS_INVALID_PARAMETER;
  }
  mbedtls_md_free(&ctx);
  return status;
}

}  // extern "C"
