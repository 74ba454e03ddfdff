// Backend detection from a GGUF file's architecture, and the open of a named
// backend: the name sets, canonical names, parameter fields and open steps
// of every family, all read from the family descriptors.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/gguf_loader.h"
#include "core/runtime/compute_threads.h"
#include "families/family.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "gguf.h"
#include "orvikasr.h"
#include "session.h"

namespace orvikasr {

using orvikasr::family::FamilyOps;
using orvikasr::family::OpenArgs;
using orvikasr::family::Slot;

namespace {

using orvikasr::family::BackendNames;
using orvikasr::family::descriptor;
using orvikasr::family::FamilyDescriptor;
using orvikasr::family::kSlotCount;

// The backend that detection gives for an architecture value ("" when none
// does).
const char *backend_for_architecture(const std::string &arch) {
  for (int32_t i = 0; i < kSlotCount; ++i) {
    for (const orvikasr::family::Detection &row : descriptor(static_cast<Slot>(i)).detections) {
      for (const char *a : row.architectures) {
        if (arch == a) return row.backend;
      }
    }
  }
  return "";
}

struct Match {
  Slot slot = Slot::kCount;
  const BackendNames *names = nullptr;
};

// Exact names first, then the name sets that match by prefix.
Match find_backend(std::string_view name) {
  for (const bool prefix : {false, true}) {
    for (int32_t i = 0; i < kSlotCount; ++i) {
      for (const BackendNames &b : descriptor(static_cast<Slot>(i)).backends) {
        if (b.prefix != prefix) continue;
        for (std::string_view alias : b.names) {
          if (prefix ? name.substr(0, alias.size()) == alias : name == alias) return {static_cast<Slot>(i), &b};
        }
      }
    }
  }
  return {};
}

OpenArgs build_args(const orvikasr_session &s, const FamilyDescriptor &d, const BackendNames &b) {
  using namespace orvikasr::family;
  const auto &ov = orvikasr_session_detail::open_overrides();
  OpenArgs a;
  a.model_path = s.model_path.c_str();
  if (b.fields & kThreads) a.n_threads = s.n_threads;
  if (b.fields & kVerbosity) a.verbosity = ov.verbosity;
  if (b.fields & kVerbosityAtLeastOne) a.verbosity = ov.verbosity < 1 ? 1 : ov.verbosity;
  if (b.fields & kVerbosityZero) a.verbosity = 0;
  if (b.fields & kVerbosityOne) a.verbosity = 1;
  if (b.fields & kGpu) a.use_gpu = ov.use_gpu;
  if (b.fields & kSessionGpu) a.use_gpu = s.use_gpu;
  if (b.fields & kFlashAttn) a.flash_attn = ov.flash_attn;
  if (d.open_args != nullptr) d.open_args(s, a);
  return a;
}

void load_gpu_backends_once() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_backend_load_all(); });
}

}  // namespace

namespace orvikasr_session_detail {

bool refuse_unless_regular(const char *model_path) {
  // A path that does not exist is left to the family, which names it in its
  // own message; only something that exists and is no regular file stops here.
  if (!core_gguf::exists_irregular(model_path)) return true;
  std::fprintf(stderr, "orvikasr[session]: '%s' is not a regular file\n", model_path);
  return false;
}

std::string model_dir(const std::string &model_path) {
  const size_t cut = model_path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : model_path.substr(0, cut);
}

std::string find_side_file(const std::string &dir, std::initializer_list<const char *> candidates) {
  for (const char *name : candidates) {
    std::string path = dir + "/" + name;
    // Only a regular file counts: a FIFO of that name would block the open.
    if (!core_gguf::is_regular_file(path.c_str())) continue;
    if (FILE *f = core_gguf::open_regular(path.c_str(), "orvikasr[session]")) {
      std::fclose(f);
      return path;
    }
  }
  return {};
}

}  // namespace orvikasr_session_detail

extern "C" int32_t orvikasr_detect_backend_from_gguf(const char *model_path, char *out, int32_t size) {
  if (model_path == nullptr || out == nullptr || size < 1) return -1;
  out[0] = '\0';
  const gguf_context_ptr owner = core_gguf::init_gguf(model_path, true, nullptr, "orvikasr[session]");
  gguf_context *g = owner.get();
  if (g == nullptr) return -2;
  const int64_t key = gguf_find_key(g, "general.architecture");
  if (key < 0) return -3;
  // gguf_get_val_str aborts on a key of another type: check the type first.
  if (gguf_get_kv_type(g, key) != GGUF_TYPE_STRING) return -4;
  const char *arch = gguf_get_val_str(g, key);
  const char *name = arch != nullptr && arch[0] != '\0' ? backend_for_architecture(arch) : "";
  const size_t len = std::min(std::strlen(name), static_cast<size_t>(size - 1));
  std::memcpy(out, name, len);
  out[len] = '\0';
  return static_cast<int32_t>(len);
}

extern "C" int32_t orvikasr_backend_capabilities(const char *backend) {
  if (backend == nullptr) return -1;
  const Match m = find_backend(backend);
  if (m.names == nullptr) return 0;
  const FamilyDescriptor &d = descriptor(m.slot);
  if (d.builtin == nullptr) return 0;
  int32_t caps = 0;
  if (d.route != nullptr) caps |= ORVIKASR_BACKEND_TRANSCRIBES;
  if (d.ctc_logits_copy) caps |= ORVIKASR_BACKEND_CTC_LOGITS;
  return caps;
}

extern "C" orvikasr_session *orvikasr_session_open_explicit(const char *model_path, const char *backend,
                                                            int32_t n_threads) {
  if (model_path == nullptr || backend == nullptr) return nullptr;
  if (!orvikasr_session_detail::refuse_unless_regular(model_path)) return nullptr;
  try {
    if (orvikasr_session_detail::open_overrides().use_gpu) load_gpu_backends_once();
    const Match m = find_backend(backend);
    if (m.names == nullptr) return nullptr;
    // The first load reading, here rather than in the session's first call.
    orvikasr::core_threads::start();
    const FamilyDescriptor &d = descriptor(m.slot);

    struct Destroy {
      void operator()(orvikasr_session *p) const { orvikasr_session_detail::destroy_session(p); }
    };
    std::unique_ptr<orvikasr_session, Destroy> s(new orvikasr_session);
    s->model_path = model_path;
    s->backend = m.names->canonical != nullptr ? m.names->canonical : backend;
    s->n_threads = n_threads < 1 ? 4 : n_threads;

    const FamilyOps *ops = orvikasr::family::ops(m.slot);
    if (ops == nullptr || ops->open == nullptr) {
      std::fprintf(stderr,
                   "orvikasr: backend '%s' needs the %s family, which is not "
                   "built into this engine\n",
                   backend, orvikasr::family::family_name(m.slot));
      return nullptr;
    }
    const OpenArgs args = build_args(*s, d, *m.names);
    void *ctx = ops->open(args);
    if (ctx == nullptr) {
      if (d.open_failed != nullptr) d.open_failed(model_path);
      return nullptr;
    }
    s->slots[static_cast<size_t>(m.slot)] = ctx;
    s->slot_ops[static_cast<size_t>(m.slot)] = ops;
    if (d.after_open != nullptr && !d.after_open(*s, *ops, ctx)) return nullptr;
    return s.release();
  } catch (...) {
    std::fprintf(stderr, "orvikasr[session]: out of memory while opening '%s'\n", model_path);
    return nullptr;
  }
}

}  // namespace orvikasr
