/*
 * Builds repeatable inputs for each covered job, runs the job over them under two range policies,
 * and compares the resulting memory, return value and abort text. A table row becomes a Case,
 * Execute turns the Case into a Run, and Difference compares two Runs. The writing side stores
 * Cases with their Runs; the checking side reads them back and executes them again, both with the
 * bodies compiled into this program and with the loaded library. Everything goes through the one
 * JobHost instance, which is reset before each run, and the library has to be loaded before its
 * entries are looked up.
 */
#include "JobReplay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "host/JobHost.h"
#include "host/Library.h"
#include "job_kernels/frame/Cpu.h"
#include "job_kernels/frame/Initialize.h"
#include "job_kernels/frame/State.h"

namespace replay {
namespace {

// ---------------------------------------------------------------- the case table

enum WordKind : uint32_t { kRaw = 0, kBuffer = 1, kCell = 2 };
// One 8-byte slot of the record passed to a job. For kRaw the value is the slot's content; for
// kBuffer it is the number of bytes per element, and the slot receives the buffer's address; for
// kCell it is the content of a separate cell whose address goes in the slot.
struct Word {
  uint32_t kind;
  uint64_t value;
};
// The first argument lands in the low half, which comes first in little-endian memory: Ints(1, 2)
// gives 0x0000000200000001. The widening before the shift keeps the high half from being lost.
uint64_t Pair(uint32_t lo, uint32_t hi) { return uint64_t(hi) << 32 | lo; }
uint32_t FloatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
// At 8 bytes per element, a case of 517 elements gets a buffer of 4136 bytes.
Word Buf() { return {kBuffer, 8}; }
Word Wide() { return {kBuffer, 32}; }
Word Raw() { return {kRaw, 0}; }
Word Cell(float f) { return {kCell, FloatBits(f)}; }
// The cast through uint32_t stops sign extension, so -1 is held as 0x00000000FFFFFFFF.
Word CellInt(int32_t i) { return {kCell, uint32_t(i)}; }
Word Floats(float a, float b) { return {kRaw, Pair(FloatBits(a), FloatBits(b))}; }
Word Ints(int32_t a, int32_t b) { return {kRaw, Pair(uint32_t(a), uint32_t(b))}; }
Word FloatInt(float a, int32_t b) { return {kRaw, Pair(FloatBits(a), uint32_t(b))}; }
Word IntFloat(int32_t a, float b) { return {kRaw, Pair(uint32_t(a), FloatBits(b))}; }

// The words stand in the order of the job's record slots.
struct Row {
  const char* name;
  std::vector<Word> words;
  const char* skipped;  // why the job is not replayed; null for a case
};
// Built once and never changed afterwards, so the Row pointers that CoveredRows hands out stay
// valid.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
#define FLARE_CASE(name, ...) {#name, {__VA_ARGS__}, nullptr},
#define FLARE_SKIP(name, why) {#name, {}, why},
#include "JobCases.inc"
#undef FLARE_SKIP
#undef FLARE_CASE
  };
  return rows;
}

const char* const kBuiltJobs[] = {
#define FLARE_BODY(name) #name,
#include "job_kernels/frame/JobBodies.inc"
#undef FLARE_BODY
};
// Looked up with the index JobIndex finds in flare::kJobNames, so both must follow the same job
// order.
const char* const kEntryForms[flare::kJobCount] = {
#define FLARE_JOB(hash, name, entry, statics, ...) #entry,
#include "job_kernels/frame/JobTable.inc"
#undef FLARE_JOB
};

// Gives -1 for an unknown name. Most callers use the result as an array index straight away, so
// names from outside must be checked first, as ReadCase does.
int JobIndex(const std::string& name) {
  for (int i = 0; i < flare::kJobCount; ++i)
    if (name == flare::kJobNames[i]) return i;
  return -1;
}

// ---------------------------------------------------------------- cases and runs

constexpr int32_t kElements = 517;  // odd, so every block loop ends in a tail
// The case file stores the index into this array, so reordering the entries changes the meaning of
// existing files; PolicyName depends on the same order.
const host::RangePolicy kPolicies[] = {host::RangePolicy::OneRange, host::RangePolicy::RandomSplits};

// The outcome of one execution. The variant and policy are kept with it so that the checking side
// can repeat the same run.
struct Run {
  std::string variant;
  uint32_t policy = 0;
  std::vector<std::vector<uint8_t>> buffers;  // after the run
  uint32_t returned = 0;
  std::string abort;  // "type: message" when the job aborted
};
// There is one buffer for each kBuffer word, in the order of the words; Execute pairs them by
// counting.
struct Case {
  std::string name;
  int32_t length = kElements;
  std::vector<Word> words;
  std::vector<std::vector<uint8_t>> buffers;  // before the run
  std::vector<Run> runs;
};

// Of eight equally likely picks, one takes a special value, one any bit pattern, one a value
// scaled by 2^-40 to 2^40, and five a multiple of 0.001 from -12 to 12. For the last kind, a
// remainder of 18000 gives (18000 - 12000) / 1000 = 6.
float MixedFloat(std::mt19937& r) {
  static const float kSpecials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                                    1e-40f, -3e-42f, std::numeric_limits<float>::max(), -1.0f, 1.0f, 0.5f,
                                    65504.0f, 65520.0f, 2147483648.0f, -2147483904.0f, 255.5f, 6.0f};
  switch (r() % 8) {
    case 0: return kSpecials[r() % (sizeof kSpecials / sizeof kSpecials[0])];
    case 1: {
      uint32_t bits = uint32_t(r());
      float f;
      memcpy(&f, &bits, 4);
      return f;
    }
    case 2: return std::ldexp(float(int(r() % 2001) - 1000) / 1000.0f, int(r() % 81) - 40);
    default: return float(int(r() % 24001) - 12000) / 1000.0f;
  }
}

Case MakeCase(const Row& row) {
  Case c;
  c.name = row.name;
  c.words = row.words;
  // Seeding from the name alone makes a job's inputs independent of the other rows and their
  // order.
  std::seed_seq seed(c.name.begin(), c.name.end());
  std::mt19937 random(seed);
  for (const Word& w : row.words) {
    if (w.kind != kBuffer) continue;
    std::vector<uint8_t> bytes(size_t(c.length) * w.value);
    // Filled four bytes at a time, so a buffer word's element size must be a multiple of four.
    for (size_t at = 0; at < bytes.size(); at += 4) {
      float f = MixedFloat(random);
      memcpy(&bytes[at], &f, 4);
    }
    c.buffers.push_back(std::move(bytes));
  }
  return c;
}

// Runs one job over a copy of the case's buffers.
Run Execute(host::JobEntryFn job, const Case& c, const std::string& variant, uint32_t policy) {
  Run run;
  run.variant = variant;
  run.policy = policy;
  run.buffers = c.buffers;
  // Both vectors get their final size here, because the record keeps addresses of elements in
  // cells, and growing that vector would leave them dangling.
  std::vector<uint64_t> cells(c.words.size()), record(c.words.size());
  size_t buffer = 0;
  for (size_t i = 0; i < c.words.size(); ++i) {
    const Word& w = c.words[i];
    // The address points into the Run's own copy, so the job's output ends up in the result while
    // the Case stays unchanged for the next run.
    if (w.kind == kBuffer) record[i] = uint64_t(uintptr_t(run.buffers[buffer++].data()));
    else if (w.kind == kCell) cells[i] = w.value, record[i] = uint64_t(uintptr_t(&cells[i]));
    else record[i] = w.value;
  }
  host::JobHost& jobs = host::JobHost::Instance();
  jobs.Reset();
  const int id = JobIndex(c.name);
  host::RunResult result;
  // A Single job receives neither length nor policy, so its two runs differ only in the policy
  // number recorded.
  if (std::string(kEntryForms[id]) == "Single") {
    result = jobs.RunSingle(job, record.data());
  } else {
    host::RunOptions options;
    options.policy = kPolicies[policy];
    options.chunk = 13;
    options.seed = 7;
    result = jobs.RunParallelFor(job, record.data(), c.length, options);
  }
  // Reduced to 0 or 1 from the first returned value; a run that returned nothing counts as 0.
  run.returned = !result.returned.empty() && result.returned[0];
  if (!result.aborts.empty()) run.abort = result.aborts[0].type + ": " + result.aborts[0].message;
  jobs.FreeLiveBlocks();
  return run;
}

// ---------------------------------------------------------------- the two kinds of code

const flare::VariantTable* VariantNamed(const std::string& name) {
  // Null means that this build does not know the variant; CheckJobCases then passes over the run.
  if (name == flare::x64_sse2::kVariant.name) return &flare::x64_sse2::kVariant;
  if (name == flare::avx2::kVariant.name) return &flare::avx2::kVariant;
  return nullptr;
}
bool ProcessHasAvx2() { return flare::LevelUsesAvx2(flare::QueryCpuLevel()); }
// The variant that flare.initialize picks on this processor.
std::string LibraryVariant() { return ProcessHasAvx2() ? flare::avx2::kVariant.name : flare::x64_sse2::kVariant.name; }
// The AVX2 bodies are offered only where the processor can execute them; SSE2 is in the list on
// every machine.
std::vector<const flare::VariantTable*> UsableVariants() {
  std::vector<const flare::VariantTable*> v{&flare::x64_sse2::kVariant};
  if (ProcessHasAvx2()) v.push_back(&flare::avx2::kVariant);
  return v;
}

// This program's own compiled copy of a variant's body.
host::JobEntryFn OwnBody(const flare::VariantTable& variant, const std::string& name) {
  // The variant is initialised with the host's resolver before its bodies are fetched. The static
  // table is refilled on each call, so it holds the last variant asked for; the returned pointer
  // is a copy and outlives the refill.
  flare::InitializeVariant(variant, &host::JobHost::Resolve);
  static void* bodies[flare::kJobCount];
  variant.fillBodies(bodies);
  return reinterpret_cast<host::JobEntryFn>(bodies[JobIndex(name)]);
}

struct Library {
  bool loaded = false;
  std::string error;
  std::set<std::string> asked;  // the external names flare.initialize asked for
};
// The first call does the loading and later calls get the same result, including a failure, which
// is not retried.
Library& LoadedLibrary() {
  static Library library = [] {
    Library l;
    host::JobHost& jobs = host::JobHost::Instance();
    l.loaded = jobs.LoadLibrary(host::ProgramDirFile("FlareJobs"));
    if (l.loaded) {
      // Cleared just before initialisation so that the list holds only the library's own requests,
      // and not names resolved earlier through the same host.
      jobs.ClearResolvedNames();
      jobs.InitializeLibrary();
      const std::vector<std::string> asked = jobs.ResolvedNames();
      l.asked.insert(asked.begin(), asked.end());
    } else {
      l.error = jobs.LibraryError();
    }
    return l;
  }();
  return library;
}
// The library's exports are looked up by the job's hash, not its name. The library must have
// loaded successfully.
host::JobEntryFn LibraryEntry(const std::string& name) {
  return reinterpret_cast<host::JobEntryFn>(host::JobHost::Instance().Symbol(flare::kJobHashes[JobIndex(name)]));
}

// ---------------------------------------------------------------- comparison

const char* PolicyName(uint32_t p) { return p == 0 ? "one range" : "random splits"; }

// Empty when equal; otherwise the first difference.
std::string Difference(const Run& expected, const Run& got) {
  // Abort text is compared first, then the return value, then the buffers. Both runs must stem
  // from the same Case, since the buffer counts and sizes are taken from the expected side only.
  char text[256];
  if (expected.abort != got.abort) return "abort \"" + expected.abort + "\" vs \"" + got.abort + "\"";
  if (expected.returned != got.returned) return "return value differs";
  for (size_t b = 0; b < expected.buffers.size(); ++b) {
    const auto& e = expected.buffers[b];
    const auto& g = got.buffers[b];
    for (size_t at = 0; at + 4 <= e.size(); at += 4) {
      // Comparing bits rather than floats tells 0.0f (00000000) from -0.0f (80000000), and lets
      // two NaNs with equal bits match.
      if (memcmp(&e[at], &g[at], 4) == 0) continue;
      uint32_t x, y;
      memcpy(&x, &e[at], 4);
      memcpy(&y, &g[at], 4);
      snprintf(text, sizeof text, "buffer %zu, bytes %zu..%zu: %08lx vs %08lx", b, at, at + 3, (unsigned long)x,
               (unsigned long)y);
      return text;
    }
  }
  return "";
}

// ---------------------------------------------------------------- the file

// "TXJOBS01", then per case: name, length, words (kind, value), buffers (size, bytes), runs
// (variant, policy, returned, abort text, buffers' bytes). Little-endian, sizes as uint32_t.
const char kMagic[8] = {'T', 'X', 'J', 'O', 'B', 'S', '0', '1'};

struct Writer {
  FILE* f;
  void U32(uint32_t v) { fwrite(&v, 4, 1, f); }
  void U64(uint64_t v) { fwrite(&v, 8, 1, f); }
  // The length goes first so that Bytes in Reader knows how much to take; an empty vector writes
  // just the length 0.
  void Bytes(const std::vector<uint8_t>& b) {
    U32(uint32_t(b.size()));
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
  }
  void Text(const std::string& s) { Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
};
// Once a read fails, ok stays false and the later reads return zero or empty values without
// touching the file, so a caller can read several fields and check once.
struct Reader {
  FILE* f;
  bool ok = true;
  uint32_t U32() {
    uint32_t v = 0;
    ok = ok && fread(&v, 4, 1, f) == 1;
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    ok = ok && fread(&v, 8, 1, f) == 1;
    return v;
  }
  std::vector<uint8_t> Bytes() {
    uint32_t n = U32();
    // The limit of 64 MiB is tested before the allocation, so a damaged length cannot ask for
    // gigabytes.
    if (!ok || n > (64u << 20)) return ok = false, std::vector<uint8_t>{};
    std::vector<uint8_t> b(n);
    ok = ok && fread(b.data(), 1, n, f) == n;
    return b;
  }
  std::string Text() {
    auto b = Bytes();
    return std::string(b.begin(), b.end());
  }
};

// The field order has to match ReadCase exactly. A run's buffer count is not stored, because it
// equals the case's.
void WriteCase(Writer& w, const Case& c) {
  w.Text(c.name);
  w.U32(uint32_t(c.length));
  w.U32(uint32_t(c.words.size()));
  for (const Word& word : c.words) w.U32(word.kind), w.U64(word.value);
  w.U32(uint32_t(c.buffers.size()));
  for (const auto& b : c.buffers) w.Bytes(b);
  w.U32(uint32_t(c.runs.size()));
  for (const Run& r : c.runs) {
    w.Text(r.variant);
    w.U32(r.policy);
    w.U32(r.returned);
    w.Text(r.abort);
    for (const auto& b : r.buffers) w.Bytes(b);
  }
}

bool ReadCase(Reader& r, Case& c) {
  c.name = r.Text();
  if (!r.ok) return false;
  c.length = int32_t(r.U32());
  uint32_t words = r.U32();
  // Entries are read only for counts below 64, a limit that the word, buffer and run loops share;
  // a row in the case table has to stay under it.
  for (uint32_t i = 0; i < words && r.ok && words < 64; ++i) {
    uint32_t kind = r.U32();
    c.words.push_back({kind, r.U64()});
  }
  uint32_t buffers = r.U32();
  for (uint32_t i = 0; i < buffers && r.ok && buffers < 64; ++i) c.buffers.push_back(r.Bytes());
  uint32_t runs = r.U32();
  for (uint32_t i = 0; i < runs && r.ok && runs < 64; ++i) {
    Run run;
    run.variant = r.Text();
    run.policy = r.U32();
    run.returned = r.U32();
    run.abort = r.Text();
    for (uint32_t b = 0; b < buffers && r.ok; ++b) run.buffers.push_back(r.Bytes());
    c.runs.push_back(std::move(run));
  }
  // A stored length above the int32_t range turns negative in the cast and is refused here. The
  // name check is what lets later code index the job tables with JobIndex.
  return r.ok && JobIndex(c.name) >= 0 && c.length >= 0 && c.length <= (1 << 20);
}

// The built jobs the replay covers; a built job without a row is an error.
std::vector<const Row*> CoveredRows(int& errors) {
  std::set<std::string> built(std::begin(kBuiltJobs), std::end(kBuiltJobs));
  std::vector<const Row*> rows;
  std::set<std::string> withRow;
  for (const Row& row : Rows()) {
    withRow.insert(row.name);
    if (!built.count(row.name)) printf("note: %s has a row but is not built\n", row.name);
    else if (row.skipped) printf("note: %s is not replayed: %s\n", row.name, row.skipped);
    else rows.push_back(&row);
  }
  for (const std::string& name : built) {
    const std::string form = kEntryForms[JobIndex(name)];
    if (form != "Entry" && form != "Single") {
      printf("note: %s has the direct-call form %s, which the replay does not run\n", name.c_str(), form.c_str());
    } else if (!withRow.count(name)) {
      printf("FAIL %s is built but has no FLARE_CASE or FLARE_SKIP row in host/replay/JobCases.inc\n", name.c_str());
      ++errors;
    }
  }
  return rows;
}

// The library's frame as the player meets it: every external asked for at initialisation, and a
// job without a body raising the player's exception through flare_abort, which unwinds through the
// library's frames back to the worker.
int CheckLibraryFrame() {
  int errors = 0;
  const Library& library = LoadedLibrary();
  const std::vector<std::string>& served = host::JobHost::ExternalNames();
  // The two loops check both directions: a served name the library never asked for, and a
  // requested name the host does not serve.
  for (const std::string& name : served)
    if (!library.asked.count(name)) printf("FAIL flare.initialize did not ask for %s\n", name.c_str()), ++errors;
  for (const std::string& name : library.asked)
    if (std::find(served.begin(), served.end(), name) == served.end())
      printf("FAIL flare.initialize asked for the unknown external %s\n", name.c_str()), ++errors;
  const std::set<std::string> built(std::begin(kBuiltJobs), std::end(kBuiltJobs));
  for (int i = 0; i < flare::kJobCount; ++i) {
    // Looks for the first Entry job without a body. If every such job is built, the abort path is
    // not exercised and this adds no error.
    if (built.count(flare::kJobNames[i]) || std::string(kEntryForms[i]) != "Entry") continue;
    host::RunOptions options;
    // The record is null and the length 0, so this suits only a job that aborts before it touches
    // its data.
    options.policy = host::RangePolicy::NoRanges;
    host::JobHost::Instance().Reset();
    const host::RunResult run = host::JobHost::Instance().RunParallelFor(LibraryEntry(flare::kJobNames[i]), nullptr, 0, options);
    const std::string expected = std::string(flare::kJobNames[i]) + " (" + flare::kJobHashes[i] +
                                 ") is not built into FlareJobs (" + LibraryVariant() + ")";
    if (run.aborts.empty() || run.aborts[0].type != "System.NotImplementedException" ||
        run.aborts[0].message != expected) {
      printf("FAIL %s did not abort with \"%s\": %s\n", flare::kJobNames[i], expected.c_str(),
             run.aborts.empty() ? "no abort" : run.aborts[0].what());
      ++errors;
    }
    printf("%zu externals asked; %s -> flare_abort %s\n", library.asked.size(), flare::kJobNames[i],
           run.aborts.empty() ? "none" : run.aborts[0].what());
    break;  // one such job shows the path
  }
  return errors;
}

}  // namespace

// Differences found on the way do not stop the writing: the file is completed and the exit code is
// 1. A library that fails to load ends the work before the file is opened.
int WriteJobCases(const std::string& path) {
  int errors = 0;
  std::vector<const Row*> rows = CoveredRows(errors);
  Library& library = LoadedLibrary();
  if (!library.loaded) {
    printf("FAIL %s\n", library.error.c_str());
    return 1;
  }
  errors += CheckLibraryFrame();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    printf("FAIL cannot write %s\n", path.c_str());
    return 1;
  }
  Writer w{f};
  fwrite(kMagic, 1, sizeof kMagic, f);
  for (const Row* row : rows) {
    Case c = MakeCase(*row);
    // With AVX2 this makes four runs per job, two variants times two policies; without it, two.
    for (const flare::VariantTable* v : UsableVariants())
      for (uint32_t p = 0; p < 2; ++p) c.runs.push_back(Execute(OwnBody(*v, c.name), c, v->name, p));
    // The library built from the same sources must agree with its own variant here already.
    for (const Run& expected : c.runs) {
      // The library picks its variant itself, so only the runs of that same variant are comparable
      // with it.
      if (expected.variant != LibraryVariant()) continue;
      std::string d = Difference(expected, Execute(LibraryEntry(c.name), c, expected.variant, expected.policy));
      if (!d.empty()) printf("FAIL %s (library, %s): %s\n", c.name.c_str(), PolicyName(expected.policy), d.c_str()), ++errors;
    }
    WriteCase(w, c);
  }
  fclose(f);
  printf("%zu jobs written to %s (variants here: %s%s)\n", rows.size(), path.c_str(), flare::x64_sse2::kVariant.name,
         ProcessHasAvx2() ? " avx2" : "");
  return errors ? 1 : 0;
}

int CheckJobCases(const std::string& path) {
  int errors = 0;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    printf("FAIL cannot read %s\n", path.c_str());
    return 1;
  }
  char magic[8];
  if (fread(magic, 1, 8, f) != 8 || memcmp(magic, kMagic, 8) != 0) {
    fclose(f);
    printf("FAIL %s is not a job case file\n", path.c_str());
    return 1;
  }
  Library& library = LoadedLibrary();
  if (!library.loaded) {
    fclose(f);
    printf("FAIL %s\n", library.error.c_str());
    return 1;
  }
  errors += CheckLibraryFrame();
  std::set<std::string> seen;
  size_t compared = 0;
  Reader r{f};
  for (;;) {
    // Peeks one byte to tell a normal end, exactly between two cases, from a file cut off inside a
    // case, which ReadCase reports as damaged.
    int next = fgetc(f);
    if (next == EOF) break;
    ungetc(next, f);
    Case c;
    if (!ReadCase(r, c)) {
      printf("FAIL the case file is damaged after %zu cases\n", seen.size());
      ++errors;
      // The position of the next case is unknown after a failed read, so the rest of the file
      // cannot be used.
      break;
    }
    seen.insert(c.name);
    for (const Run& expected : c.runs) {
      const flare::VariantTable* v = VariantNamed(expected.variant);
      // Passing over a run is not an error: a file written with AVX2 can be checked on a processor
      // without it. With all four runs usable, a job adds four comparisons of own bodies and two
      // of the library, six in all; without AVX2 it adds two and two.
      if (!v || (v == &flare::avx2::kVariant && !ProcessHasAvx2())) continue;
      std::string d = Difference(expected, Execute(OwnBody(*v, c.name), c, expected.variant, expected.policy));
      if (!d.empty())
        printf("FAIL %s (%s, %s): %s\n", c.name.c_str(), v->name, PolicyName(expected.policy), d.c_str()), ++errors;
      ++compared;
      if (expected.variant != LibraryVariant()) continue;
      d = Difference(expected, Execute(LibraryEntry(c.name), c, expected.variant, expected.policy));
      if (!d.empty())
        printf("FAIL %s (FlareJobs library, %s): %s\n", c.name.c_str(), PolicyName(expected.policy), d.c_str()), ++errors;
      ++compared;
    }
  }
  fclose(f);
  // The file must cover every job this build has built.
  int missing = 0;
  // CoveredRows counts built jobs without a row in missing, while errors collects covered jobs
  // absent from the file; either makes the check fail.
  for (const Row* row : CoveredRows(missing))
    if (!seen.count(row->name)) printf("FAIL %s is not in the case file\n", row->name), ++errors;
  printf("%zu jobs, %zu runs compared (library variant %s): %s\n", seen.size(), compared, LibraryVariant().c_str(),
         errors + missing ? "DIFFERENCES" : "all equal");
  return errors + missing ? 1 : 0;
}

}  // namespace replay
