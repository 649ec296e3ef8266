/*
 * Exercises the COM basics: apartments, task memory, GUIDs, property variants and class creation.
 * Apartment state belongs to a thread and is counted, so each successful initialization is paired
 * with an uninitialize before a test ends. Memory checks compare a live count with one taken at
 * the start, and reference checks use a small stack object whose count can be read directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "windows.h"
#include "objbase.h"
#include "wincompat/layer.h"
#include "wincompat/testing.h"

namespace {

namespace wt = wincompat::testing;

TEST(Com, ApartmentStatePerThread) {
  struct Step {
    DWORD model;
    HRESULT expected;
  } steps[] = {
      {COINIT_MULTITHREADED, S_OK},
      {COINIT_MULTITHREADED, S_FALSE},
      {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
      {COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE},
  };
  for (const auto& s : steps) EXPECT_EQ(CoInitializeEx(nullptr, s.model), s.expected) << s.model;
  // Another thread has its own apartment.
  std::thread([] {
    // CoInitialize asks for a single-threaded apartment, so the multithreaded request after it is
    // refused even though the main thread has that model.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
  }).join();
  // Three successful calls need three CoUninitialize; the failed one owes none.
  CoUninitialize();
  CoUninitialize();
  // Two of the three successes are paid back. One is left, so the thread is still multithreaded
  // and cannot change model.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  // The count has reached zero, so the thread may now choose the other model.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  CoUninitialize();
  CoUninitialize();  // one too many is harmless
  // The first parameter is reserved and must be null.
  EXPECT_EQ(CoInitializeEx((LPVOID)1, COINIT_MULTITHREADED), E_INVALIDARG);
}

TEST(Com, TaskMemoryIsCounted) {
  int64_t base = wt::LiveObjects("cotaskmem");
  void* p = CoTaskMemAlloc(16);
  ASSERT_NE(p, nullptr);
  memset(p, 0xAB, 16);
  p = CoTaskMemRealloc(p, 4096);
  ASSERT_NE(p, nullptr);
  // Byte 15 is the last of the original block, so the old contents survived the growth.
  EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0xAB);
  EXPECT_EQ(wt::LiveObjects("cotaskmem"), base + 1);
  // Reallocating null allocates a new block, and the live count rises.
  void* q = CoTaskMemRealloc(nullptr, 8);
  EXPECT_EQ(wt::LiveObjects("cotaskmem"), base + 2);
  // Reallocating to size 0 frees the block and returns null, so q must not be freed again.
  EXPECT_EQ(CoTaskMemRealloc(q, 0), nullptr);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(wt::LiveObjects("cotaskmem"), base);
}

TEST(Com, GuidsAndTheirText) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 16; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4);               // version 4
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);        // RFC 4122 variant
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, and the terminating zero makes 39.
    WCHAR text[39];
    ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
    seen.insert(std::u16string(text));
  }
  EXPECT_EQ(seen.size(), 16u);
  const GUID known = {0x7CBA0A9C, 0xA4DD, 0xB544, {0x8C, 0x5A, 0xD4, 0x92, 0x6E, 0xB1, 0x7B, 0x11}};
  WCHAR text[64];
  EXPECT_EQ(StringFromGUID2(known, text, 64), 39);
  EXPECT_EQ(std::u16string(text), u"{7CBA0A9C-A4DD-B544-8C5A-D4926EB17B11}");
  // Room for 38 leaves none for the terminating zero, so the call returns 0.
  EXPECT_EQ(StringFromGUID2(known, text, 38), 0);
}

// A COM object for the stack: it starts with one reference, and Release only counts down without
// deleting.
struct Counted : IUnknown {
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST(Com, PropVariantCopyAndClear) {
  int64_t base = wt::LiveObjects("cotaskmem");
  PROPVARIANT s;
  PropVariantInit(&s);
  s.vt = VT_LPWSTR;
  // The string must come from the task allocator, because PropVariantClear frees it with
  // CoTaskMemFree.
  s.pwszVal = (LPWSTR)CoTaskMemAlloc(6 * sizeof(WCHAR));
  memcpy(s.pwszVal, u"hello", 6 * sizeof(WCHAR));
  PROPVARIANT copy;
  ASSERT_EQ(PropVariantCopy(&copy, &s), S_OK);
  EXPECT_NE(copy.pwszVal, s.pwszVal);  // a deep copy
  EXPECT_EQ(std::u16string(copy.pwszVal), u"hello");
  EXPECT_EQ(wt::LiveObjects("cotaskmem"), base + 2);
  EXPECT_EQ(PropVariantClear(&copy), S_OK);
  EXPECT_EQ(PropVariantClear(&s), S_OK);
  EXPECT_EQ(s.vt, VT_EMPTY);
  EXPECT_EQ(wt::LiveObjects("cotaskmem"), base);

  Counted object;
  PROPVARIANT u;
  PropVariantInit(&u);
  u.vt = VT_UNKNOWN;
  u.punkVal = &object;
  PROPVARIANT u2;
  // Copying an interface pointer adds a reference instead of cloning the object, and clearing the
  // copy gives it back.
  PropVariantCopy(&u2, &u);
  EXPECT_EQ(object.refs, 2u);
  PropVariantClear(&u2);
  EXPECT_EQ(object.refs, 1u);

  PROPVARIANT n;
  InitPropVariantFromInt64(-5, &n);
  PROPVARIANT n2;
  ASSERT_EQ(PropVariantCopy(&n2, &n), S_OK);
  EXPECT_EQ(n2.vt, VT_I8);
  EXPECT_EQ(n2.hVal.QuadPart, -5);
}

TEST(Com, CreateInstanceThroughRegisteredClasses) {
  const CLSID clsid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  // Starts non-null to show that a failed call still overwrites the output with null.
  void* out = (void*)1;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  // Threads without an apartment of their own join the existing multithreaded one implicitly.
  std::thread([&] {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  }).join();
  Counted object;
  // The lambda holds object by reference, so it must not be called once object is gone. It refuses
  // an outer object before it touches the reference count.
  wincompat::detail::RegisterComClass(clsid, [&](void* outer, const GUID& iid, void** ppv) -> int32_t {
    if (outer) return CLASS_E_NOAGGREGATION;
    return object.QueryInterface(iid, ppv);
  });
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, &object);
  // One reference from construction and one that QueryInterface added for the caller.
  EXPECT_EQ(object.refs, 2u);
  EXPECT_EQ(CoCreateInstance(clsid, &object, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  wincompat::detail::UnregisterComClass(clsid);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  CoUninitialize();
}

}  // namespace
