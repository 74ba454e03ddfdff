/*
 * Measures the largest archive in the pipeline-cache directory and, when it exceeds a cap, sets
 * the variable that turns the cache off. The decision is latched by apply, which
 * orvikasr_init_gpu_backend calls before it asks ggml for a backend, so the variable is already in
 * place when devices are created.
 */
#include "core/runtime/gpu_backend.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace orvikasr {

namespace core_metal_cache {
namespace {
constexpr int64_t kDefaultCapBytes = 64ll * 1048576ll;
constexpr double kMiB = 1048576.0;

std::once_flag g_once;
bool g_disabled = false;  // written once under g_once, read after it
}  // namespace

std::string cache_dir() {
  if (const char* d = orvikasr_env::value("GGML_METAL_PIPELINE_CACHE"); d != nullptr && d[0] != '\0') return d;
  if (const char* h = orvikasr_env::value("HOME"); h != nullptr && h[0] != '\0') {
    return std::string(h) + "/Library/Caches/ggml-metal";
  }
  return {};
}

namespace detail {

// Unreadable directories and entries that fail stat count as nothing. `path` is written only when
// a larger file is found, so it keeps its old content when the result is 0.
int64_t largest_archive_in(const std::string& dir, std::string* path) {
  if (dir.empty()) return 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  static constexpr char kSuffix[] = ".archive";
  constexpr size_t kSuffixLen = sizeof(kSuffix) - 1;
  int64_t best = 0;
  while (struct dirent* e = readdir(d)) {
    const size_t len = std::strlen(e->d_name);
    // The length test keeps the suffix pointer inside the name and also skips a file called just
    // ".archive".
    if (len < kSuffixLen + 1 || std::strcmp(e->d_name + len - kSuffixLen, kSuffix) != 0) continue;
    std::string full = dir + "/" + e->d_name;
    struct stat st {};
    if (stat(full.c_str(), &st) != 0) continue;
    const int64_t size = static_cast<int64_t>(st.st_size);
    if (size > best) {
      best = size;
      if (path != nullptr) *path = std::move(full);
    }
  }
  closedir(d);
  return best;
}

bool evaluate() {
  // The cache is already off by the user's choice, so the guard reports that it disabled nothing.
  if (const char* off = orvikasr_env::value("GGML_METAL_PIPELINE_CACHE_DISABLE");
      off != nullptr && off[0] != '\0' && off[0] != '0') {
    return false;
  }
  int64_t cap = kDefaultCapBytes;
  if (const char* v = orvikasr_env::value("ORVIKASR_METAL_PIPELINE_CACHE_MAX_MB"); v != nullptr && v[0] != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long mb = std::strtoll(v, &end, 10);
    // Text without digits or a negative number leaves the default cap; "128" makes it 134217728
    // bytes.
    if (end != v && mb >= 0) {
      if (mb == 0) return false;
      // Beyond this the cap cannot be exceeded by any real file.
      cap = mb > INT64_MAX / 1048576 ? INT64_MAX : static_cast<int64_t>(mb) * 1048576;
    }
  }
  std::string path;
  const int64_t largest = largest_archive(&path);
  if (largest <= cap) return false;
  // Overwriting matters: the variable may exist here as empty or with a leading '0', which the
  // first test let through.
  setenv("GGML_METAL_PIPELINE_CACHE_DISABLE", "1", 1);
  std::fprintf(stderr,
               "orvikasr: Metal pipeline-cache archive is %.0f MB (> %.0f MB cap) \xE2\x80\x94 skipping it; opening it "
               "costs ~1 ms/MB of fixed init. Delete %s to reclaim the disk, or set "
               "ORVIKASR_METAL_PIPELINE_CACHE_MAX_MB=0 to use it anyway.\n",
               static_cast<double>(largest) / kMiB, static_cast<double>(cap) / kMiB,
               path.empty() ? "the archive" : path.c_str());
  return true;
}

}  // namespace detail

int64_t largest_archive(std::string* path) { return detail::largest_archive_in(cache_dir(), path); }

bool apply() {
  // If evaluate throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(g_once, [] { g_disabled = detail::evaluate(); });
  return g_disabled;
}

}  // namespace core_metal_cache

extern "C" struct ggml_backend* orvikasr_init_gpu_backend(void) {
  try {
    core_metal_cache::apply();
  } catch (...) {
    // The guard only saves start-up time; a failure must not stop the load.
  }
  ggml_backend_t backend = ggml_backend_init_best();
  if (backend == nullptr) backend = ggml_backend_cpu_init();
  return backend;
}

}  // namespace orvikasr
