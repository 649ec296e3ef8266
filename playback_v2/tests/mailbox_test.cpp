// The source-reader sample mailbox: its slot, its flush, its COM identity, and a real
// asynchronous reader delivering into it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "SampleMailbox.h"
#include "wincompat/testing.h"
#include "wrl/client.h"

using Microsoft::WRL::ComPtr;
namespace wt = wincompat::testing;

namespace {

// The returned pointer holds the only reference, so Refs reports 1 for a fresh sample and each
// extra count belongs to someone else.
ComPtr<IMFSample> MakeSample(LONGLONG time) {
  ComPtr<IMFSample> s;
  EXPECT_EQ(MFCreateSample(&s), S_OK);
  s->SetSampleTime(time);
  return s;
}

// The reference count an object has (AddRef and Release report it).
ULONG Refs(IUnknown* p) {
  // Release returns the count left after undoing the AddRef, so the object is unchanged. The
  // number is only exact while no other thread touches the object.
  p->AddRef();
  return p->Release();
}

TEST(SampleMailbox, SecondResultReplacesAndReleasesTheFirst) {
  auto* box = new SampleMailbox();
  ComPtr<IMFSample> first = MakeSample(100), second = MakeSample(200);
  EXPECT_EQ(box->OnReadSample(S_OK, 0, 0, 100, first.Get()), S_OK);
  // One reference is the test's and one the mailbox's.
  EXPECT_EQ(Refs(first.Get()), 2u);
  // A failed read is stored like any other result, status and flags included; the callback itself
  // still returns S_OK.
  EXPECT_EQ(box->OnReadSample(E_FAIL, 0, MF_SOURCE_READERF_ENDOFSTREAM, 200, second.Get()), S_OK);
  EXPECT_EQ(Refs(first.Get()), 1u);
  EXPECT_EQ(Refs(second.Get()), 2u);
  // The same sample again keeps its one reference.
  box->OnReadSample(E_FAIL, 0, MF_SOURCE_READERF_ENDOFSTREAM, 200, second.Get());
  EXPECT_EQ(Refs(second.Get()), 2u);

  // A zero timeout makes Wait a plain check of the condition, so these tests never sleep.
  EXPECT_TRUE(box->Wait(std::chrono::milliseconds(0), [&] { return box->Ready(); }));
  SampleMailbox::Result r = box->Take();
  EXPECT_EQ(r.sample, second.Get());
  EXPECT_EQ(r.timestamp, 200);
  EXPECT_EQ(r.streamFlags, (DWORD)MF_SOURCE_READERF_ENDOFSTREAM);
  EXPECT_EQ(r.status, E_FAIL);
  EXPECT_FALSE(box->Wait(std::chrono::milliseconds(0), [&] { return box->Ready(); }));
  // The taken sample carries the mailbox's reference.
  EXPECT_EQ(Refs(second.Get()), 2u);
  // Take hands the reference over with the sample, so the caller has to release it by hand; the
  // count of 2 above would otherwise never fall.
  r.sample->Release();
  EXPECT_EQ(box->Release(), 0u);
}

TEST(SampleMailbox, FlushDropsTheWaitingResult) {
  auto* box = new SampleMailbox();
  ComPtr<IMFSample> sample = MakeSample(0);
  box->OnReadSample(S_OK, 0, 0, 0, sample.Get());
  // The flag is cleared before the flush, so that a Flushed seen afterwards can only come from
  // OnFlush.
  box->ClearFlushed();
  EXPECT_EQ(box->OnFlush(0), S_OK);
  EXPECT_EQ(Refs(sample.Get()), 1u);
  EXPECT_TRUE(box->Wait(std::chrono::milliseconds(0), [&] { return box->Flushed() && !box->Ready(); }));
  // An empty slot gives a null sample, so there is no reference to release.
  EXPECT_EQ(box->Take().sample, nullptr);
  box->ClearFlushed();
  EXPECT_FALSE(box->Wait(std::chrono::milliseconds(0), [&] { return box->Flushed(); }));
  box->Release();
}

TEST(SampleMailbox, LastReleaseFreesTheHeldSample) {
  const int64_t before = wt::LiveObjects("com");
  auto* box = new SampleMailbox();
  {
    ComPtr<IMFSample> sample = MakeSample(0);
    box->OnReadSample(S_OK, 0, 0, 0, sample.Get());
  }
  // The test's own pointer is gone here, so only the mailbox keeps the sample alive.
  EXPECT_EQ(wt::LiveObjects("com"), before + 1);
  EXPECT_EQ(box->AddRef(), 2u);  // the reader's reference
  EXPECT_EQ(box->Release(), 1u);
  EXPECT_EQ(box->Release(), 0u);
  EXPECT_EQ(wt::LiveObjects("com"), before);
}

TEST(SampleMailbox, QueryInterfaceAnswersItsTwoInterfaces) {
  auto* box = new SampleMailbox();
  struct Case {
    const char* name;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"IUnknown", __uuidof(IUnknown), S_OK},
      {"IMFSourceReaderCallback", __uuidof(IMFSourceReaderCallback), S_OK},
      {"IMFSample", __uuidof(IMFSample), E_NOINTERFACE},
      {"IMFAttributes", __uuidof(IMFAttributes), E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null value, so a refused query is seen to write null and not merely to leave
    // the pointer alone.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(box->QueryInterface(c.iid, &p), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(p, static_cast<IMFSourceReaderCallback*>(box));
      // A successful query adds a reference; giving it back must return the count to 1.
      EXPECT_EQ(box->Release(), 1u);
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
  EXPECT_EQ(box->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);
  box->Release();
}

TEST(SampleMailbox, WaiterWakesForAResultFromAnotherThread) {
  auto* box = new SampleMailbox();
  ComPtr<IMFSample> sample = MakeSample(42);
  std::thread reader([&] { box->OnReadSample(S_OK, 0, 0, 42, sample.Get()); });
  // The result may arrive before or after the wait begins. Both must succeed, since the condition
  // is tested and not just the wake-up; the three seconds only limit a failing run.
  EXPECT_TRUE(box->Wait(std::chrono::seconds(3), [&] { return box->Ready(); }));
  reader.join();
  SampleMailbox::Result r = box->Take();
  EXPECT_EQ(r.timestamp, 42);
  r.sample->Release();
  box->Release();
}

TEST(SampleMailbox, AsynchronousReaderDeliversIntoItAndFlushes) {
  const int64_t before = wt::LiveObjects("com");
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
  auto* box = new SampleMailbox();
  {
    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(MFCreateAttributes(&attributes, 1), S_OK);
    // The attributes, and later the reader, keep references to the mailbox. The inner scope ends
    // before the final Release so that these are gone and the count can reach 0.
    attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, box);
    const std::string path = std::string(TEMBRIX_BINARY_DIR) + "/media_fixtures/h264_aac.mp4";
    std::basic_string<WCHAR> wide(path.begin(), path.end());
    ComPtr<IMFSourceReader> reader;
    ASSERT_EQ(MFCreateSourceReaderFromURL(wide.c_str(), attributes.Get(), &reader), S_OK);
    // Deselects every stream first, so that only video samples can reach the mailbox.
    reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE);
    reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, TRUE);
    ComPtr<IMFMediaType> nv12;
    MFCreateMediaType(&nv12);
    nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    ASSERT_EQ(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, nv12.Get()), S_OK);

    // An asynchronous reader requires null output pointers; the sample comes through OnReadSample
    // instead.
    ASSERT_EQ(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(box->Wait(std::chrono::seconds(3), [&] { return box->Ready(); }));
    SampleMailbox::Result r = box->Take();
    EXPECT_EQ(r.status, S_OK);
    ASSERT_NE(r.sample, nullptr);
    EXPECT_EQ(r.timestamp, 0);
    r.sample->Release();

    // Must precede Flush: the notice can come from another thread at once, and clearing the flag
    // afterwards could erase it and leave the wait to time out.
    box->ClearFlushed();
    ASSERT_EQ(reader->Flush(MF_SOURCE_READER_FIRST_VIDEO_STREAM), S_OK);
    EXPECT_TRUE(box->Wait(std::chrono::seconds(3), [&] { return box->Flushed(); }));
  }
  // The reader let go of its reference when it was released.
  EXPECT_EQ(box->Release(), 0u);
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(wt::LiveObjects("com"), before);
}

}  // namespace
