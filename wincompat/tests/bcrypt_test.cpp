// CNG providers and PBKDF2: what opens, what derives, and the refusals.
#include <gtest/gtest.h>

#include <bcrypt.h>

#include <cstring>

#include "wincompat/testing.h"

namespace {

TEST(BCrypt, ProvidersOpenDeriveAndClose) {
  BCRYPT_ALG_HANDLE hmac = nullptr;
  // The HMAC flag chosen at opening stays with the handle, and the key derivation below needs it.
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&hmac, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
            STATUS_SUCCESS);
  BCRYPT_ALG_HANDLE plain = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&plain, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
  BCRYPT_ALG_HANDLE other = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&other, TEXT("MD5"), nullptr, 0), STATUS_NOT_FOUND);
  EXPECT_EQ(other, nullptr);

  // The calls below pass 24 and 36 as lengths, so the terminating zeros of these two arrays are
  // left out.
  UCHAR password[] = "passwordPASSWORDpassword";
  UCHAR salt[] = "saltSALTsaltSALTsaltSALTsaltSALTsalt";
  // SHA-256 gives 32 bytes a block, so 40 bytes need a second block cut to its first 8.
  UCHAR key[40];
  // The longer RFC 6070 inputs with HMAC-SHA256: two output blocks.
  ASSERT_EQ(BCryptDeriveKeyPBKDF2(hmac, password, 24, salt, 36, 4096, key, sizeof key, 0), STATUS_SUCCESS);
  const UCHAR expected[40] = {0x34, 0x8c, 0x89, 0xdb, 0xcb, 0xd3, 0x2b, 0x2f, 0x32, 0xd8, 0x14, 0xb8, 0x11, 0x6e,
                              0x84, 0xcf, 0x2b, 0x17, 0x34, 0x7e, 0xbc, 0x18, 0x00, 0x18, 0x1c, 0x4e, 0x2a, 0x1f,
                              0xb8, 0xdd, 0x53, 0xe1, 0xc6, 0x35, 0x51, 0x8c, 0x7d, 0xac, 0x47, 0xe9};
  EXPECT_EQ(memcmp(key, expected, sizeof key), 0);

  struct Refusal {
    BCRYPT_ALG_HANDLE handle;
    ULONGLONG iterations;
    ULONG flags;
    NTSTATUS status;
  } refusals[] = {
      {plain, 1, 0, STATUS_INVALID_HANDLE},  // no keyed hash
      {hmac, 0, 0, STATUS_INVALID_PARAMETER},
      {hmac, 1, 1, STATUS_INVALID_PARAMETER},
      {(BCRYPT_ALG_HANDLE)&key, 1, 0, STATUS_INVALID_HANDLE},
  };
  // Each row spoils one argument and keeps the rest valid, so the status can only come from that
  // argument. The last handle points at the key buffer: being non-null is not enough.
  for (const Refusal& r : refusals)
    EXPECT_EQ(BCryptDeriveKeyPBKDF2(r.handle, password, 8, salt, 4, r.iterations, key, 32, r.flags), r.status);

  EXPECT_EQ(BCryptCloseAlgorithmProvider(plain, 0), STATUS_SUCCESS);
  // The first close ends the handle's life, so the same value is then refused.
  EXPECT_EQ(BCryptCloseAlgorithmProvider(plain, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(hmac, 0), STATUS_SUCCESS);

  // A test makes the provider unavailable.
  wincompat::testing::FailCall("BCryptOpenAlgorithmProvider", 1, (uint32_t)STATUS_NOT_FOUND);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&hmac, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
            STATUS_NOT_FOUND);
  // Clears the injected failure so that it cannot reach a later test.
  wincompat::testing::ClearFailures();
}

}  // namespace
