// Name hashes against independent PBKDF2 output, the module and frame records in both versions,
// and the cache-folder and GUID-name flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "NameAnonymisation.h"
#include "wincompat/testing.h"

namespace {

// Two lowercase digits per byte, so 0x0f becomes "0f" and leading zeros are kept; b holds the pair
// and its NUL.
std::string Hex(const UCHAR* bytes, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    s += b;
  }
  return s;
}

// OpenSSL's PBKDF2, as its command prints it (upper-case pairs joined by colons), lowered.
bool OpensslPbkdf2(const std::string& pass, const std::string& salt, unsigned iterations, std::string* out) {
  // A false return means openssl is absent or its command failed, and the caller turns that into a
  // skipped test, not a failed one.
  if (system("command -v openssl >/dev/null 2>&1") != 0) return false;
  std::string command = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:'" + pass + "' -kdfopt salt:'" +
                        salt + "' -kdfopt iter:" + std::to_string(iterations) + " PBKDF2";
  FILE* p = popen(command.c_str(), "r");
  // 32 key bytes print as 64 digits, 31 colons and a line break, 96 characters, which fit in the
  // 255 that are read here.
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  if (pclose(p) != 0) return false;
  out->clear();
  // Dropping everything but hex digits removes the colons and the line break: "12:0F" becomes
  // "120f", the form that DeriveNameHash returns.
  for (size_t i = 0; i < n; ++i)
    if (isxdigit((unsigned char)buf[i])) out->push_back((char)tolower(buf[i]));
  return true;
}

CallstackFrame Frame(const char* loaded, const char* imagePath, bool managed, const char* name) {
  // The one static frame is cleared on each call and returned by value, so two frames built in the
  // same test keep their own contents.
  static CallstackFrame f;
  memset(&f, 0, sizeof f);
  // The address lies 0x5678 above the image base. The record test expects it back as the absolute
  // address, not as this offset.
  f.address = 0x7ff612345678;
  f.imageBase = 0x7ff612340000;
  f.managed = managed;
  snprintf(f.loadedImageName, sizeof f.loadedImageName, "%s", loaded);
  snprintf(f.imagePath, sizeof f.imagePath, "%s", imagePath);
  snprintf(f.pdbPath, sizeof f.pdbPath, "%s", "D:\\sym\\Player.pdb");
  snprintf(f.debugId, sizeof f.debugId, "%s", "0123456789ABCDEF0123456789ABCDEF1");
  snprintf(f.name, sizeof f.name, "%s", name);
  return f;
}

// Gives each test its own provider, and disarms injected failures afterwards so that one set up by
// FailCall cannot hit a later test.
class AnonymisationTest : public ::testing::Test {
 protected:
  void SetUp() override { holder_ = OpenAlgorithmProvider(); }
  void TearDown() override {
    ReleaseAlgorithmProvider(holder_);
    wincompat::testing::ClearFailures();
  }
  AlgorithmProviderHolder* holder_ = nullptr;
};

TEST_F(AnonymisationTest, ProviderDerivesTheKnownSha256Vectors) {
  ASSERT_NE(holder_->handle, nullptr);
  // The RFC 6070 inputs with HMAC-SHA256 as the pseudo-random function.
  struct Case {
    const char* password;
    const char* salt;
    unsigned iterations;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
  };
  for (const Case& c : cases) {
    UCHAR key[32];
    // The lengths come from strlen, so the closing NUL is part of neither password nor salt. The
    // assert stops the test on failure because key would then hold no result to compare.
    ASSERT_EQ(BCryptDeriveKeyPBKDF2(holder_->handle, (UCHAR*)c.password, (ULONG)strlen(c.password), (UCHAR*)c.salt,
                                    (ULONG)strlen(c.salt), c.iterations, key, sizeof key, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(Hex(key, sizeof key), c.key) << c.iterations;
  }
}

TEST_F(AnonymisationTest, NameHashMatchesOpenssl) {
  for (const char* name : {"Player.dll", "Game.Scripts.Enemy::Update", "a"}) {
    std::string expected;
    if (!OpensslPbkdf2(name, kNameHashSalt, kNameHashIterations, &expected)) GTEST_SKIP() << "no openssl kdf";
    EXPECT_EQ(std::string(DeriveNameHash(holder_, EngineString(name)).c_str()), expected) << name;
  }
  // Counts characters without the NUL. Salt and iteration count both enter the hash, so changing
  // either one changes the hash of a given name.
  EXPECT_EQ(strlen(kNameHashSalt), 32u);
}

TEST_F(AnonymisationTest, EmptyOrUnavailableGivesAnEmptyHash) {
  // An empty name stays empty even with a working provider; it does not get the hash of an empty
  // text.
  EXPECT_TRUE(DeriveNameHash(holder_, EngineString()).empty());

  // A holder without a handle is reported with its own message, which shows that the derivation
  // call was not reached.
  AlgorithmProviderHolder none;
  wincompat::testing::CaptureStdout();
  EXPECT_TRUE(DeriveNameHash(&none, EngineString("Player.dll")).empty());
  EXPECT_EQ(wincompat::testing::TakeStdout(), "Error: Algorithm provider not initialized.\n");

  // Makes the first call from here on return the given status, which the message then repeats in
  // hex.
  wincompat::testing::FailCall("BCryptDeriveKeyPBKDF2", 1, 0xC000000D);
  wincompat::testing::CaptureStdout();
  EXPECT_TRUE(DeriveNameHash(holder_, EngineString("Player.dll")).empty());
  EXPECT_EQ(wincompat::testing::TakeStdout(), "Error: BCryptDeriveKeyPBKDF2 failed with code: 0xc000000d\n");

  wincompat::testing::FailCall("BCryptOpenAlgorithmProvider", 1, 0xC0000225);
  wincompat::testing::CaptureStdout();
  AlgorithmProviderHolder* failed = OpenAlgorithmProvider();
  EXPECT_EQ(wincompat::testing::TakeStdout(), "Error: BCryptOpenAlgorithmProvider failed with code: 0xc0000225\n");
  // A failed open still returns a holder, just with a null handle, so it has to be released like a
  // working one.
  EXPECT_EQ(failed->handle, nullptr);
  ReleaseAlgorithmProvider(failed);
}

TEST_F(AnonymisationTest, ModuleAndFrameRecordsInBothVersions) {
  const CallstackFrame native = Frame("C:\\Game\\Player.dll", "ignored", false, "Player::Tick");
  // A null provider selects the plain version. Only the file name is kept from each path, and a
  // native frame takes it from loadedImageName, so imagePath is set to "ignored".
  const ModuleData plain = BuildModuleData(native, nullptr, 3);
  EXPECT_EQ(plain.code_file, "Player.dll");
  EXPECT_EQ(plain.debug_file, "Player.pdb");
  EXPECT_EQ(plain.debug_id, "0123456789ABCDEF0123456789ABCDEF1");
  EXPECT_EQ(plain.index, 3u);
  EXPECT_EQ(plain.image_addr, 0x7ff612340000u);
  EXPECT_FALSE(plain.managed);

  // With a provider the two file names are hashed after their folders are cut off: the input is
  // "Player.dll", not the full path. The debug id stays readable in both versions.
  const ModuleData hashed = BuildModuleData(native, holder_, 3);
  EXPECT_EQ(hashed.code_file, DeriveNameHash(holder_, EngineString("Player.dll")));
  EXPECT_EQ(hashed.debug_file, DeriveNameHash(holder_, EngineString("Player.pdb")));
  EXPECT_EQ(hashed.code_file.size(), 64u);
  EXPECT_EQ(hashed.debug_id, plain.debug_id);

  // A managed frame's module comes from its image path.
  const CallstackFrame managed = Frame("ignored", "C:/Proj/Library/Scripts.dll", true, "Enemy:Update");
  EXPECT_EQ(BuildModuleData(managed, nullptr, 0).code_file, "Scripts.dll");

  EXPECT_EQ(BuildFrameData(native, 3, nullptr).function_name, "Player::Tick");
  // A native function name is left out of the hashed version altogether, while a managed one is
  // replaced by its hash.
  EXPECT_TRUE(BuildFrameData(native, 3, holder_).function_name.empty());
  EXPECT_EQ(BuildFrameData(managed, 1, holder_).function_name, DeriveNameHash(holder_, EngineString("Enemy:Update")));
  const BaseStackFrameData f = BuildFrameData(native, 3, holder_);
  EXPECT_EQ(f.instruction_addr, 0x7ff612345678u);
  EXPECT_EQ(f.module_index, 3u);
}

TEST(CacheAndGuidFlags, FollowThePathRules) {
  struct Case {
    const char* path;
    bool flare;
    bool package;
    bool guid;
  } cases[] = {
      {"C:\\Proj\\Library\\FlareCache\\a\\b\\lib.dll", true, false, false},
      {"C:/Proj/Library/flarecache/lib.DLL", true, false, false},
      {"C:\\Proj\\Library\\FlareCache\\lib.so", false, false, false},
      {"C:\\FlareCache\\dll", false, false, false},
      {"C:\\PackageCache\\x\\Thing.DLL", false, true, false},
      {"C:\\Proj\\flarecachex\\lib.dll", false, false, false},
      {"C:\\Temp\\0123456789abcdef0123456789ABCDE.dll", false, false, false},
      {"C:\\Temp\\lib_0123456789abcdef0123456789ABCDEF_x.dll", false, false, true},
      {"C:\\0123456789abcdef0123456789abcdef\\lib.dll", false, false, false},
  };
  // A cache folder must match a whole path component, in any case and with either slash, and the
  // file must end in ".dll": "flarecachex" and "lib.so" both fail. A GUID name needs 32 hex digits
  // in a row in the file name itself, so 31 digits fail, and so do 32 digits in a folder name.
  for (const Case& c : cases) {
    const EngineString path(c.path);
    EXPECT_EQ(InCacheFolder(path, "flarecache"), c.flare) << c.path;
    EXPECT_EQ(InCacheFolder(path, "packagecache"), c.package) << c.path;
    EXPECT_EQ(HasGuidInName(path), c.guid) << c.path;
  }
  // Only the letters A to Z are lowered. The last two bytes are a capital A with umlaut in UTF-8
  // and must pass through unchanged.
  EXPECT_EQ(LowercaseCopy(EngineString("AbZ-\xc3\x84")), "abz-\xc3\x84");
}

}  // namespace
