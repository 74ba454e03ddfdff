// Loading a FireRed VAD file: hyper-parameters (each checked against the
// range the detector supports before it is used as a size), then every
// weight copied to a host float array and checked against its expected
// element count. No backend or tensor survives the load.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "core/files/gguf_loader.h"
#include "core/files/key_checks.h"
#include "core/runtime/gpu_backend.h"
#include "families/firered_vad/firered_vad_impl.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::firered_vad {
namespace {

// Turns a model file into a filled firered_vad_context, or into a null pointer when something does
// not fit. The integers are read first through the range table, because they decide how many
// blocks are made and how many floats each array must hold. The weights then go into a backend,
// from there into host vectors, and the backend copy is released before the load returns. A
// missing or non-F32 tensor does not stop the copying: its vector stays empty, and the count check
// at the end refuses the file unless zero floats were expected.
struct Range {
  const char* key;
  int32_t firered_vad_context::*field;
  int32_t lo;
  int32_t hi;
};

// Every count from the file bounds an array or a loop: anything outside these
// ranges is refused before a weight is read.
constexpr Range kRanges[] = {
    {"firered_vad.R", &firered_vad_context::R, 1, 64},
    {"firered_vad.H", &firered_vad_context::H, 1, 8192},
    {"firered_vad.P", &firered_vad_context::P, 1, 8192},
    {"firered_vad.N1", &firered_vad_context::N1, 0, 256},
    {"firered_vad.N2", &firered_vad_context::N2, 0, 256},
    {"firered_vad.S1", &firered_vad_context::S1, 1, 32},
    {"firered_vad.S2", &firered_vad_context::S2, 1, 32},
    // The front end always yields 80 values per frame.
    {"firered_vad.idim", &firered_vad_context::idim, kFeatureDim, kFeatureDim},
    {"firered_vad.odim", &firered_vad_context::odim, 1, 8192},
};

// Reports nothing to the caller: success shows only in the size of the vector. A missing tensor is
// passed over silently because check_count later names it, while a wrong type gets its own
// message, since a count of 0 alone would not explain it.
void copy_tensor_f32(const core_gguf::WeightLoad& wl, const char* name, std::vector<float>& out) {
  const auto it = wl.tensors.find(name);
  if (it == wl.tensors.end() || it->second == nullptr) return;
  ggml_tensor* t = it->second;
  if (t->type != GGML_TYPE_F32) {
    std::fprintf(stderr, "firered_vad: tensor '%s' has unsupported type %s (expected F32)\n", name,
                 ggml_type_name(t->type));
    return;
  }
  // The vector is sized first because the byte count of the read comes from it. The F32 test above
  // is what makes sizeof(float) per element the right amount.
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// Only the total is compared, not the dimensions. With H = 256 and P = 128, the fc2 weight must
// hold 32768 floats.
bool check_count(const char* name, const std::vector<float>& v, size_t expected) {
  if (v.size() == expected) return true;
  std::fprintf(stderr, "firered_vad: tensor '%s' has %zu floats, expected %zu\n", name, v.size(), expected);
  return false;
}

std::string block_name(const char* pattern, int32_t i) { return core_gguf::format_layer_name(pattern, i); }

// The index k ties three lists together: these names, the cases of block_array and block_counts in
// load. A change of order in one has to be made in all three, or a tensor lands in the wrong
// array.
constexpr const char* kBlockNames[5] = {"dfsmn.fsmns.%d.fc1.0.weight", "dfsmn.fsmns.%d.fc1.0.bias",
                                        "dfsmn.fsmns.%d.fc2.weight", "dfsmn.fsmns.%d.fsmn.lookback_filter.weight",
                                        "dfsmn.fsmns.%d.fsmn.lookahead_filter.weight"};

// Gives a reference, so the same mapping serves both for filling an array and for checking it. The
// last array is the default case, so k has to stay within 0 to 4.
std::vector<float>& block_array(Block& b, int k) {
  switch (k) {
    case 0:
      return b.dense_w;
    case 1:
      return b.dense_b;
    case 2:
      return b.proj_w;
    case 3:
      return b.lookback;
    default:
      return b.lookahead;
  }
}

bool load(const char* path, firered_vad_context& c) {
  const gguf_context_ptr meta_owner = core_gguf::open_metadata(path);
  gguf_context* meta = meta_owner.get();
  if (meta == nullptr) return false;
  bool in_range = true;
  for (const Range& r : kRanges) {
    // The call stands left of && so that it still runs after an earlier key has failed. That way
    // one load reports on all keys.
    in_range = core_gguf::kv_ranged(meta, r.key, r.lo, r.hi, c.*r.field, "firered_vad") && in_range;
  }
  if (!in_range) return false;

  // The backend owner is declared before the weights and lives until the function returns, so the
  // backend still exists when free_weights runs.
  const ggml_backend_ptr backend_owner(orvikasr_init_gpu_backend());
  ggml_backend_t backend = backend_owner.get();
  if (backend == nullptr) {
    std::fprintf(stderr, "firered_vad: no compute backend\n");
    return false;
  }
  core_gguf::WeightLoad wl;
  if (!core_gguf::load_weights(path, backend, "firered_vad", wl)) {
    return false;
  }

  copy_tensor_f32(wl, "dfsmn.fc1.0.weight", c.fc1_w);
  copy_tensor_f32(wl, "dfsmn.fc1.0.bias", c.fc1_b);
  copy_tensor_f32(wl, "dfsmn.fc2.0.weight", c.fc2_w);
  copy_tensor_f32(wl, "dfsmn.fc2.0.bias", c.fc2_b);
  copy_tensor_f32(wl, "dfsmn.fsmn1.lookback_filter.weight", c.fsmn1_lookback);
  copy_tensor_f32(wl, "dfsmn.fsmn1.lookahead_filter.weight", c.fsmn1_lookahead);
  // R counts the memory layers including fsmn1, which sits outside the blocks. R = 8 gives 7
  // blocks, named 0 to 6, and R = 1 gives none; the lower bound of 1 keeps the size from going
  // negative.
  c.blocks.resize(static_cast<size_t>(c.R - 1));
  for (int32_t i = 0; i < c.R - 1; ++i) {
    for (int k = 0; k < 5; ++k) {
      copy_tensor_f32(wl, block_name(kBlockNames[k], i).c_str(), block_array(c.blocks[i], k));
    }
  }
  copy_tensor_f32(wl, "dfsmn.dnns.0.weight", c.dnns_w);
  copy_tensor_f32(wl, "dfsmn.dnns.0.bias", c.dnns_b);
  copy_tensor_f32(wl, "out.weight", c.out_w);
  copy_tensor_f32(wl, "out.bias", c.out_b);
  copy_tensor_f32(wl, "cmvn.mean", c.cmvn_mean);
  copy_tensor_f32(wl, "cmvn.std", c.cmvn_std);

  const size_t H = static_cast<size_t>(c.H), P = static_cast<size_t>(c.P);
  const size_t N1 = static_cast<size_t>(c.N1), N2 = static_cast<size_t>(c.N2);
  const size_t idim = static_cast<size_t>(c.idim), odim = static_cast<size_t>(c.odim);
  // The &= operator does not short-circuit, so each mismatch is printed before the load fails.
  bool ok = true;
  ok &= check_count("dfsmn.fc1.0.weight", c.fc1_w, H * idim);
  ok &= check_count("dfsmn.fc1.0.bias", c.fc1_b, H);
  ok &= check_count("dfsmn.fc2.0.weight", c.fc2_w, P * H);
  ok &= check_count("dfsmn.fc2.0.bias", c.fc2_b, P);
  ok &= check_count("dfsmn.fsmn1.lookback_filter.weight", c.fsmn1_lookback, P * N1);
  ok &= check_count("dfsmn.fsmn1.lookahead_filter.weight", c.fsmn1_lookahead, P * N2);
  const size_t block_counts[5] = {H * P, H, P * H, P * N1, P * N2};
  for (int32_t i = 0; i < c.R - 1; ++i) {
    for (int k = 0; k < 5; ++k) {
      ok &= check_count(block_name(kBlockNames[k], i).c_str(), block_array(c.blocks[i], k), block_counts[k]);
    }
  }
  ok &= check_count("dfsmn.dnns.0.weight", c.dnns_w, H * P);
  ok &= check_count("dfsmn.dnns.0.bias", c.dnns_b, H);
  // forward() uses just the first row of this weight and the first bias. The lower bound of 1 on
  // odim guarantees that both exist.
  ok &= check_count("out.weight", c.out_w, odim * H);
  ok &= check_count("out.bias", c.out_b, odim);
  ok &= check_count("cmvn.mean", c.cmvn_mean, idim);
  ok &= check_count("cmvn.std", c.cmvn_std, idim);

  // Reached whether the counts matched or not. The host vectors hold their own copies by now, so
  // the context does not depend on the backend memory.
  core_gguf::free_weights(wl);
  return ok;
}

}  // namespace
}  // namespace orvikasr::firered_vad

// The context belongs to a unique_ptr until loading has succeeded, so a failed load or a bad_alloc
// destroys the partly filled one. On success ownership passes to the caller, who gives it back
// through firered_vad_free.
extern "C" firered_vad_context* firered_vad_init(const char* path) {
  if (path == nullptr) {
    std::fprintf(stderr, "firered_vad: no model path\n");
    return nullptr;
  }
  try {
    auto ctx = std::make_unique<firered_vad_context>();
    if (!orvikasr::firered_vad::load(path, *ctx)) return nullptr;
    return ctx.release();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "firered_vad: out of memory while loading %s\n", path);
    return nullptr;
  }
}

extern "C" void firered_vad_free(firered_vad_context* ctx) { delete ctx; }
