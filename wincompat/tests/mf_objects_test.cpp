// Media Foundation objects of the layer: start-up counting, attribute stores, media types,
// samples, and padded 2-D picture buffers.
#include <gtest/gtest.h>

#include <vector>

#include "mfapi.h"
#include "mferror.h"
#include "wincompat/mf_testing.h"
#include "wincompat/testing.h"
#include "wrl/client.h"

using Microsoft::WRL::ComPtr;
namespace wt = wincompat::testing;

namespace {

// A key private to these tests. Elsewhere they borrow MF_MT keys for values of unrelated types,
// which works because the store ties a type to the stored value and not to the key.
DEFINE_GUID(kKey, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

TEST(MfStartup, IsCountedAndChecksTheVersion) {
  // The count is for the whole process, so this also demands that earlier tests balanced their
  // MFStartup calls.
  EXPECT_EQ(wt::MediaFoundationStartups(), 0);
  EXPECT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  EXPECT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
  EXPECT_EQ(wt::MediaFoundationStartups(), 2);
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(wt::MediaFoundationStartups(), 0);
  // A refused version must leave the count alone, otherwise the caller would owe an MFShutdown for
  // a start that failed.
  EXPECT_EQ(MFStartup(0x12345, MFSTARTUP_FULL), (HRESULT)0xC00D36E3);  // MF_E_BAD_STARTUP_VERSION
  EXPECT_EQ(wt::MediaFoundationStartups(), 0);
}

// Stores one value of each kind, reads them back, then moves them between stores. Getters do not
// convert: a value comes back only through the getter of its own type.
TEST(MfAttributes, TypedValuesRoundTripAndRefuseOtherTypes) {
  ComPtr<IMFAttributes> a;
  ASSERT_EQ(MFCreateAttributes(&a, 4), S_OK);
  UINT32 u32 = 7;
  EXPECT_EQ(a->GetUINT32(kKey, &u32), MF_E_ATTRIBUTENOTFOUND);
  // A failed lookup leaves the caller's variable untouched, so a default set beforehand survives.
  EXPECT_EQ(u32, 7u);

  // Two 32-bit halves in one value: 0x0A above and 0x14 below. MFGetAttributeSize splits them
  // again into 10 and 20.
  ASSERT_EQ(a->SetUINT64(kKey, 0x0000000A00000014ull), S_OK);
  EXPECT_EQ(a->GetUINT32(kKey, &u32), MF_E_INVALIDTYPE);
  UINT32 hi = 0, lo = 0;
  EXPECT_EQ(MFGetAttributeSize(a.Get(), kKey, &hi, &lo), S_OK);
  EXPECT_EQ(hi, 10u);
  EXPECT_EQ(lo, 20u);

  a->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
  a->SetDouble(MF_MT_AUDIO_NUM_CHANNELS, 0.25);
  a->SetString(MF_MT_MAJOR_TYPE, u"text");
  const UINT8 blob[3] = {1, 2, 3};
  a->SetBlob(MF_MT_FRAME_SIZE, blob, 3);
  GUID g{};
  EXPECT_EQ(a->GetGUID(MF_MT_SUBTYPE, &g), S_OK);
  EXPECT_EQ(g, MFAudioFormat_PCM);
  double d = 0;
  EXPECT_EQ(a->GetDouble(MF_MT_AUDIO_NUM_CHANNELS, &d), S_OK);
  EXPECT_EQ(d, 0.25);
  // "text" needs five characters with its terminator, so a buffer of four is one short and the
  // call must fail rather than cut the string.
  WCHAR small[4];
  UINT32 len = 0;
  EXPECT_EQ(a->GetString(MF_MT_MAJOR_TYPE, small, 4, &len), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  WCHAR text[8];
  EXPECT_EQ(a->GetString(MF_MT_MAJOR_TYPE, text, 8, &len), S_OK);
  EXPECT_EQ(std::u16string(text), u"text");
  UINT8 out[3] = {};
  EXPECT_EQ(a->GetBlob(MF_MT_FRAME_SIZE, out, 3, &len), S_OK);
  EXPECT_EQ(std::vector<UINT8>(out, out + 3), std::vector<UINT8>(blob, blob + 3));

  // Through PROPVARIANT, and into another store.
  PROPVARIANT pv;
  // The variant holds its own copy of the GUID, which PropVariantClear must free. Clearing it
  // before b is read shows that SetItem copied the value.
  ASSERT_EQ(a->GetItem(MF_MT_SUBTYPE, &pv), S_OK);
  EXPECT_EQ(pv.vt, VT_CLSID);
  ComPtr<IMFAttributes> b;
  MFCreateAttributes(&b, 0);
  EXPECT_EQ(b->SetItem(kKey, pv), S_OK);
  PropVariantClear(&pv);
  EXPECT_EQ(b->GetGUID(kKey, &g), S_OK);
  EXPECT_EQ(g, MFAudioFormat_PCM);
  // Copies from a into b. The GUID that b held under kKey gives way to a's 64-bit number, so the
  // count is five: kKey and the four borrowed keys.
  EXPECT_EQ(a->CopyAllItems(b.Get()), S_OK);
  UINT32 count = 0;
  b->GetCount(&count);
  EXPECT_EQ(count, 5u);
  BOOL same = FALSE;
  EXPECT_EQ(a->Compare(b.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
  EXPECT_TRUE(same);
  // Gives b one item that a lacks. Matching all items now fails, while matching a's own items
  // still succeeds because it ignores extras on the other side.
  b->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
  a->Compare(b.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same);
  EXPECT_FALSE(same);
  a->Compare(b.Get(), MF_ATTRIBUTES_MATCH_OUR_ITEMS, &same);
  EXPECT_TRUE(same);
}

// Checks ownership by counting live COM objects: the store must keep the inner object alive after
// its creator lets go, and release it when the store itself dies.
TEST(MfAttributes, UnknownValuesHoldAReference) {
  const int64_t before = wt::LiveObjects("com");
  ComPtr<IMFAttributes> a, inner;
  MFCreateAttributes(&a, 1);
  MFCreateAttributes(&inner, 1);
  a->SetUnknown(kKey, inner.Get());
  // Kept only to compare addresses; it holds no reference, so after the next line the store's
  // reference is the last one.
  IMFAttributes* raw = inner.Get();
  inner = nullptr;
  ComPtr<IMFAttributes> back;
  EXPECT_EQ(a->GetUnknown(kKey, __uuidof(IMFAttributes), (void**)&back), S_OK);
  EXPECT_EQ(back.Get(), raw);
  ComPtr<IMFSample> wrong;
  // The stored object is asked for the requested interface, so a wrong one gives E_NOINTERFACE and
  // not a wrongly typed pointer.
  EXPECT_EQ(a->GetUnknown(kKey, __uuidof(IMFSample), (void**)&wrong), E_NOINTERFACE);
  back = nullptr;
  // With the returned pointer already released, dropping the store must free both objects and
  // bring the count back to where it began.
  a = nullptr;
  EXPECT_EQ(wt::LiveObjects("com"), before);
}

// IsEqual gives S_OK for a full match and otherwise S_FALSE, with flags for the parts that still
// agree. Changing the rate keeps the major type and subtype flags; changing the subtype as well
// leaves only the major type.
TEST(MfMediaType, IsEqualReportsWhatMatches) {
  ComPtr<IMFMediaType> a, b;
  MFCreateMediaType(&a);
  MFCreateMediaType(&b);
  for (IMFMediaType* t : {a.Get(), b.Get()}) {
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
  }
  DWORD flags = 0;
  EXPECT_EQ(a->IsEqual(b.Get(), &flags), S_OK);
  b->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 44100);
  EXPECT_EQ(a->IsEqual(b.Get(), &flags), S_FALSE);
  EXPECT_EQ(flags, (DWORD)(MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES));
  b->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
  a->IsEqual(b.Get(), &flags);
  EXPECT_EQ(flags, (DWORD)MF_MEDIATYPE_EQUAL_MAJOR_TYPES);
  GUID major{};
  EXPECT_EQ(a->GetMajorType(&major), S_OK);
  EXPECT_EQ(major, MFMediaType_Audio);
}

// A new sample has neither time nor duration, and asking for one is an error, not zero. Any stored
// time is returned as given, even a negative one.
TEST(MfSample, TimesAreOptionalAndBuffersJoin) {
  ComPtr<IMFSample> s;
  ASSERT_EQ(MFCreateSample(&s), S_OK);
  LONGLONG t = 0;
  EXPECT_EQ(s->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
  EXPECT_EQ(s->GetSampleDuration(&t), MF_E_NO_SAMPLE_DURATION);
  s->SetSampleTime(-5);
  EXPECT_EQ(s->GetSampleTime(&t), S_OK);
  EXPECT_EQ(t, -5);

  for (BYTE fill : {0xAA, 0xBB}) {
    ComPtr<IMFMediaBuffer> b;
    ASSERT_EQ(MFCreateMemoryBuffer(3, &b), S_OK);
    BYTE* p = nullptr;
    DWORD max = 0;
    ASSERT_EQ(b->Lock(&p, &max, nullptr), S_OK);
    EXPECT_EQ(max, 3u);
    memset(p, fill, 3);
    b->Unlock();
    // The current length may not exceed the capacity, here three bytes.
    EXPECT_EQ(b->SetCurrentLength(4), E_INVALIDARG);
    // Writing through Lock does not record how much is valid. The length must be set, or these
    // bytes would not count towards the sample's total of 6.
    b->SetCurrentLength(3);
    s->AddBuffer(b.Get());
  }
  DWORD total = 0;
  s->GetTotalLength(&total);
  EXPECT_EQ(total, 6u);
  ComPtr<IMFMediaBuffer> joined;
  // Joins the buffers in the order they were added, and puts the joined buffer in their place,
  // which is why the buffer count below is one.
  ASSERT_EQ(s->ConvertToContiguousBuffer(&joined), S_OK);
  BYTE* p = nullptr;
  DWORD cur = 0;
  joined->Lock(&p, nullptr, &cur);
  EXPECT_EQ(std::vector<BYTE>(p, p + cur), (std::vector<BYTE>{0xAA, 0xAA, 0xAA, 0xBB, 0xBB, 0xBB}));
  joined->Unlock();
  DWORD n = 0;
  s->GetBufferCount(&n);
  EXPECT_EQ(n, 1u);
}

// Picture rows sit in memory at a pitch wider than the picture. The 2-D lock exposes that layout,
// and the plain lock gives a view without the padding.
TEST(Mf2DBuffer, RowsArePaddedAndLockGivesThemPacked) {
  struct Case {
    const char* name;
    DWORD fourcc;
    DWORD width, height, bytesPerSample;
  } cases[] = {{"NV12", MFVideoFormat_NV12.Data1, 160, 90, 1}, {"P010", MFVideoFormat_P010.Data1, 64, 33, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(MFCreate2DMediaBuffer(c.width, c.height, c.fourcc, FALSE, &buffer), S_OK);
    ComPtr<IMF2DBuffer2> planes;
    ASSERT_EQ(buffer->QueryInterface(__uuidof(IMF2DBuffer2), (void**)&planes), S_OK);
    const DWORD row = c.width * c.bytesPerSample;
    // Luma rows plus half as many chroma rows, rounded up. Height 90 gives 90 + 45 = 135, and the
    // odd height 33 gives 33 + 17 = 50.
    const DWORD rows = c.height + (c.height + 1) / 2;
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    BYTE* start = nullptr;
    DWORD length = 0;
    ASSERT_EQ(planes->Lock2DSize(MF2DBuffer_LockFlags_Write, &scan0, &pitch, &start, &length), S_OK);
    EXPECT_GT((DWORD)pitch, row);
    EXPECT_EQ(length, (DWORD)pitch * rows);
    // Each row is filled with its own number over the visible width only, so a row taken from the
    // wrong place shows up in the packed check.
    for (DWORD r = 0; r < rows; ++r) memset(scan0 + r * pitch, (int)(r & 0xFF), row);
    // No contiguous lock while a 2-D lock is held.
    BYTE* p = nullptr;
    EXPECT_EQ(buffer->Lock(&p, nullptr, nullptr), MF_E_INVALIDREQUEST);
    planes->Unlock2D();

    DWORD max = 0, cur = 0;
    ASSERT_EQ(buffer->Lock(&p, &max, &cur), S_OK);
    // The packed length leaves out the padding: 160 * 135 = 21600 bytes for NV12 and 128 * 50 =
    // 6400 for P010.
    EXPECT_EQ(cur, row * rows);
    bool packed = true;
    for (DWORD r = 0; r < rows; ++r)
      for (DWORD x = 0; x < row; ++x) packed = packed && p[r * row + x] == (BYTE)(r & 0xFF);
    EXPECT_TRUE(packed);
    p[0] = 0xEE;  // written back to the padded rows on Unlock
    buffer->Unlock();
    planes->Lock2D(&scan0, &pitch);
    EXPECT_EQ(scan0[0], 0xEE);
    planes->Unlock2D();
    BOOL contiguous = TRUE;
    planes->IsContiguousFormat(&contiguous);
    EXPECT_FALSE(contiguous);
  }
  ComPtr<IMFMediaBuffer> none;
  EXPECT_EQ(MFCreate2DMediaBuffer(16, 16, 0x32595559 /* YUY2 */, FALSE, &none), MF_E_INVALIDMEDIATYPE);
}

// A handle belongs to the device that was set when it was opened. After another ResetDevice the
// old handle tests as stale and must be closed and opened again to reach the new device.
TEST(MfDeviceManager, HandsOutTheDeviceOfTheLastReset) {
  UINT token = 0;
  ComPtr<IMFDXGIDeviceManager> manager;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &manager), S_OK);
  HANDLE h = nullptr;
  EXPECT_EQ(manager->OpenDeviceHandle(&h), (HRESULT)0x80041000);  // no device yet
  ComPtr<IMFAttributes> first, second;  // any COM object stands in for a device here
  MFCreateAttributes(&first, 0);
  MFCreateAttributes(&second, 0);
  // The token from creation proves the right to set the device; any other value is refused.
  EXPECT_EQ(manager->ResetDevice(first.Get(), token + 1), E_INVALIDARG);
  ASSERT_EQ(manager->ResetDevice(first.Get(), token), S_OK);
  ASSERT_EQ(manager->OpenDeviceHandle(&h), S_OK);
  ComPtr<IMFAttributes> locked;
  EXPECT_EQ(manager->LockDevice(h, __uuidof(IMFAttributes), (void**)&locked, TRUE), S_OK);
  EXPECT_EQ(locked.Get(), first.Get());
  // Gives the device back before it is replaced, so no lock is held across ResetDevice.
  manager->UnlockDevice(h, FALSE);
  ASSERT_EQ(manager->ResetDevice(second.Get(), token), S_OK);
  EXPECT_EQ(manager->TestDevice(h), (HRESULT)0x80041001);  // a new device: reopen the handle
  manager->CloseDeviceHandle(h);
  ASSERT_EQ(manager->OpenDeviceHandle(&h), S_OK);
  EXPECT_EQ(manager->TestDevice(h), S_OK);
  EXPECT_EQ(manager->LockDevice(h, __uuidof(IMFAttributes), (void**)&locked, TRUE), S_OK);
  EXPECT_EQ(locked.Get(), second.Get());
}

// The injected error hits the first call and the second goes through, so a failure does not stick
// to the function.
TEST(MfObjects, InjectedFailuresReachTheCaller) {
  wt::FailCall("MFCreateMediaType", 1, (uint32_t)E_OUTOFMEMORY);
  ComPtr<IMFMediaType> t;
  EXPECT_EQ(MFCreateMediaType(&t), E_OUTOFMEMORY);
  EXPECT_EQ(MFCreateMediaType(&t), S_OK);
  // Failures are armed outside this test's own objects, so they are cleared to keep them from
  // reaching later tests.
  wt::ClearFailures();
}

}  // namespace
