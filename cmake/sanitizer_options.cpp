// The sanitizers' settings of every program of a sanitizer build (tests and the programs they
// start), so that a run from CTest, a direct run and a child process behave alike; the
// environment's ASAN_OPTIONS, TSAN_OPTIONS and UBSAN_OPTIONS still override them.
// - The allocators hand out null for an impossible size, as the system allocator does, so that the
//   product's own out-of-memory handling is what the tests see.
// - ThreadSanitizer ends the process at its first report: many processes here end through _exit
//   (death tests, TerminateProcess), which would otherwise keep the report from the exit code.
extern "C" {
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1";
}
// FFmpeg's libraries are not instrumented: their frame threads hand buffers over through atomics
// the sanitizer cannot see, so races inside them are not ours to report.
__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libavformat.so\n"
         "race:libavutil.so\n"
         "race:libswscale.so\n"
         "race:libswresample.so\n"
         // The fake player plays a Windows exception handler (which may call any API, SetEvent
         // here) from its crash signal handler.
         "signal:OnFault\n";
}
__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1";
}
}
