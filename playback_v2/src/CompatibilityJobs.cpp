// The compatibility job table and the TXCompatibility exports. Every export takes the table's
// lock and may wait for it; job threads never take it.
#include "CompatibilityJobs.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace {

const char kReleased[] = "Compatibility operation released";
const char kRunning[] = "";
const int32_t kMaxRunning = 2;

struct JobTable {
  std::mutex lock;
  std::unordered_map<uint64_t, std::shared_ptr<TXCompatibilityJob>> jobs;
  uint64_t nextId = 1;  // ids are never reused
  std::atomic<int32_t> running{0};
};

// Made when the module loads and never destroyed: detached job threads still count themselves out
// of it while the process runs its static destructors at exit.
JobTable* const g_table = new JobTable;

std::shared_ptr<TXCompatibilityJob> Find(uint64_t id) {
  auto it = g_table->jobs.find(id);
  return it == g_table->jobs.end() ? nullptr : it->second;
}

}  // namespace

void RunCompatibilityJob(TXCompatibilityJob& job) {
  try {
    RunCompatibilityCopy(job);
    if (job.cancel.load()) throw std::runtime_error(kCompatibilityCancelled);
    g_table->running.fetch_sub(1);
    job.status.store(1);
  } catch (const std::exception& e) {
    snprintf(job.message, sizeof job.message, "%s", e.what());
    // Only a file this job's sink writer made (or emptied) is removed.
    if (!job.writtenPath.empty()) DeleteFileW(job.writtenPath.c_str());
    g_table->running.fetch_sub(1);
    job.status.store(-1);
  }
}

int32_t CompatibilityRunningCount() { return g_table->running.load(); }

OVRIX_PLUGIN_EXPORT uint64_t TXCompatibilityStart(const char* input, const char* output, uint32_t mode) noexcept {
  try {
    if (!input || !output || mode >= 2) return 0;
    JobTable& table = *g_table;
    std::lock_guard<std::mutex> lock(table.lock);
    if (table.running.load() >= kMaxRunning) return 0;
    auto job = std::make_shared<TXCompatibilityJob>();
    job->input = input;
    job->output = output;
    job->mode = mode;
    const uint64_t id = table.nextId++;
    table.jobs[id] = job;
    table.running.fetch_add(1);
    try {
      std::thread([job] { RunCompatibilityJob(*job); }).detach();
    } catch (...) {
      table.jobs.erase(id);
      table.running.fetch_sub(1);
      return 0;
    }
    return id;
  } catch (...) {
    return 0;
  }
}

OVRIX_PLUGIN_EXPORT int32_t TXCompatibilityStatus(uint64_t id) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_table->lock);
    auto job = Find(id);
    return job ? job->status.load() : -1;
  } catch (...) {
    return -1;
  }
}

OVRIX_PLUGIN_EXPORT const char* TXCompatibilityError(uint64_t id) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_table->lock);
    auto job = Find(id);
    if (!job) return kReleased;
    // The message is written before the status changes; until then the thread may be writing it.
    return job->status.load() == 0 ? kRunning : job->message;
  } catch (...) {
    return kReleased;
  }
}

OVRIX_PLUGIN_EXPORT void TXCompatibilityCancel(uint64_t id) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_table->lock);
    if (auto job = Find(id)) job->cancel.store(1);
  } catch (...) {
  }
}

OVRIX_PLUGIN_EXPORT void TXCompatibilityRelease(uint64_t id) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_table->lock);
    if (auto job = Find(id)) {
      job->cancel.store(1);
      g_table->jobs.erase(id);
    }
  } catch (...) {
  }
}
