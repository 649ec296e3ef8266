#!/usr/bin/env bash
# Second set-up command: runs the whole test suite of the Linux build (building it first when
# needed), then the Windows files under Wine when it is installed. Other runs, each in its own
# build folder:
#   --sanitize  the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize);
#               the FlareJobs tests link a white-box build of the jobs compiled with both.
#   --tsan      the test programs of the threaded areas under ThreadSanitizer (build/tsan).
# Both leave out the few tests that the sanitizers' runtimes change the outcome of (listed below).
# Further arguments go to ctest (for example -R <pattern>). TEMBRIX_JOBS sets the parallelism
# of the build and the tests (default: the processor count).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${TEMBRIX_JOBS:-$(nproc)}"

# The threaded areas' test programs: the platform layer, the player stand-in, playback, the crash
# handler and its foundation, the MusicXML exporter, and FlareJobs (its jobs run on the stand-in's
# worker threads; any program named flarejobs*_tests joins). A program named <area>_tsan_tests
# joins too, whatever its area.
tsan_programs='^((wincompat|host|playback_v2|legacy_playback|crash_handler|foundation|musicxml_export|flarejobs[a-z0-9_]*)_tests|[a-z0-9_]+_tsan_tests)\.'

# Left out of both sanitizer runs: the fake player's real crashes (the sanitizer's runtime takes the
# crash signals, and its allocator does not catch the heap corruption), and the demo, which makes one.
sanitizer_skip=(
  'crash_handler_tests\.RealCrashTest\.EachKindLeavesAStoredReportAndADumpThatLldbOpens'
  'crash_handler_tests\.RealCrashTest\.NonFinalCrashThenARealOneTerminated'
  'crash_handler_tests\.RealCrashTest\.SameCrashSameHashAcrossRuns'
  'crash_handler_tests\.UploadRoadTest\.CrashRestartUploadWithNothingLostWhileTheServiceIsDown'
  'crash_handler_tests\.RealWalkTest\.CrashedThreadThroughTheFaultToMain'
  'host_tests\.Demo\.RunsEveryStepAndEndsWithCodeZero'
)
# And out of the ThreadSanitizer run: thread snapshots, whose counts its own thread changes, and
# module lists, which its own mappings change.
tsan_skip=(
  "${sanitizer_skip[@]}"
  'wincompat_tests\.ModuleListsTest\.SnapshotAndPsapiAgree'
  'crash_handler_tests\.RealWalkTest\.BlockedThreadsThroughKnownFunctionsWithFileAndLine'
  # its render rounds are bounded by count, which the sanitizer's slowdown outlasts
  'playback_v2_tests\.PlaybackTest\.TheAudioClockDrivesTheFrameOnScreen'
  'wincompat_tests\.RemoteThreads\.SnapshotListsTheProcessThreadsFirstThreadFirst'
  'wincompat_tests\.RemoteThreads\.SuspendCountsAndContextOfAnotherProcessThread'
  'wincompat_tests\.RemoteThreads\.MinidumpHoldsThreadsModulesExceptionAndStacks'
  'crash_handler_tests\.PipelineTest\.FinalCrashRunsEveryStepInOrder'
  'crash_handler_tests\.PipelineTest\.WithoutATemplateOnlyAnEditorRunWalksAndOnlyTheCrashedThread'
)
any_of() { local IFS='|'; echo "^($*)\$"; }

run_preset() {
  local preset="$1"
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 600 "$@"
}

case "${1:-}" in
  --sanitize) run_preset sanitize -E "$(any_of "${sanitizer_skip[@]}")" "${@:2}" ;;
  --tsan) run_preset tsan -R "$tsan_programs" -E "$(any_of "${tsan_skip[@]}")" "${@:2}" ;;
  *)
    cmake --preset linux >/dev/null
    cmake --build --preset linux -j "$jobs"
    ctest --preset linux -j "$jobs" "$@"
    # The Windows files as Windows programs, when Wine is installed and no ctest arguments narrow
    # the run (CI runs tools/test-wine.sh on its own).
    if [ "$#" -eq 0 ] && [ -z "${CI:-}" ] && { command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ]; }; then
      "$root/tools/test-wine.sh"
    fi
    ;;
esac
