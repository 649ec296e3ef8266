// The crash handler's pipe reader and command dispatcher over an outside byte stream: the frames
// as the player would write them to the handler's standard input, read to their end.
#include <cstring>
#include <memory>

#include "FuzzTarget.h"
#include "MessagePipe.h"
#include "wincompat/objects.h"

namespace {

// A pipe end that hands out the bytes as they come, then reads as broken.
class BytesPipe : public wincompat::KernelObject {
 public:
  BytesPipe(const uint8_t* data, size_t size) : KernelObject("pipe"), data_(data), size_(size) {}
  BOOL Read(void* buffer, DWORD toRead, DWORD* read) override {
    *read = 0;
    if (offset_ == size_) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    const size_t n = toRead < size_ - offset_ ? toRead : size_ - offset_;
    memcpy(buffer, data_ + offset_, n);
    offset_ += n;
    *read = (DWORD)n;
    return TRUE;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

bool Quiet(uint32_t, const char*, va_list) { return false; }

}  // namespace

TEMBRIX_FUZZ_TARGET(pipe_frames) {
  SetPrintHook(&Quiet);  // the log lines are not what is tested, and printing them is slow
  CrashHandlerState state;
  CommandSink sink(state);
  MessagePipeReader reader(wincompat::InsertHandle(std::make_shared<BytesPipe>(data, size)), sink);
  MessagePipeReader::ThreadMain(&reader);  // on this thread, to the stream's end
}
