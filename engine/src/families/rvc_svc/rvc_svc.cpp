// RVC/SVC loader: architecture, hyper-parameters and schedule, the
// feature-rate rule, one backend, and the two tensors that fix the widths.
#include "families/rvc_svc/rvc_svc.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/files/gguf_arrays.h"
#include "core/files/loader_frame.h"
#include "families/rvc_svc/rvc_svc_context.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::rvc_svc {

namespace {

// Fills the context step by step and returns false at the first check that fails. The context is
// then partly filled, and releasing it falls to the caller, which hands rvc_svc_free to the shared
// init helper for that. The order matters: the schedule checks need the hyper-parameters, the
// weights need a backend, and the width check needs both the weights and content_dim.
bool load(rvc_svc_context& c, const char* path) {
  {
    // The metadata handle lives in this inner block, so it is released before load_weights opens
    // the same path again.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "rvc: cannot open %s\n", path);
      return false;
    }
    const std::string arch = core_gguf::kv_str(g.get(), "general.architecture", "");
    if (arch != "rvc") {
      std::fprintf(stderr, "rvc: '%s' is not an rvc model (arch='%s')\n", path, arch.c_str());
      return false;
    }
    Hparams& h = c.hp;
    if (!core_frame::read_keys(g.get(), key_table(), h, "rvc")) return false;
    using core_gguf_arrays::read_i32_array;
    if (!read_i32_array(g.get(), "rvc.upsample_rates", "rvc", h.upsample_rates) ||
        !read_i32_array(g.get(), "rvc.upsample_kernel_sizes", "rvc", h.upsample_kernel_sizes) ||
        !read_i32_array(g.get(), "rvc.resblock_kernel_sizes", "rvc", h.resblock_kernel_sizes) ||
        !read_i32_array(g.get(), "rvc.resblock_dilations", "rvc", h.resblock_dilations)) {
      return false;
    }
  }
  const Hparams& h = c.hp;
  // Rates and kernel sizes are paired by index, so their counts must agree. An empty list would
  // multiply to 1 in samples_per_frame, so it is caught here under its own message.
  if (h.upsample_rates.empty() || h.upsample_rates.size() != h.upsample_kernel_sizes.size()) {
    std::fprintf(stderr, "rvc: bad/missing upsample schedule in %s\n", path);
    return false;
  }
  // A product that samples_per_frame rejects arrives here as 0, which feature_rate_ok refuses, so
  // one test covers both cases.
  c.upp = samples_per_frame(h.upsample_rates);
  if (!feature_rate_ok(h.sample_rate, c.upp)) {
    std::fprintf(stderr,
                 "rvc: sr/prod(upsample_rates) = %d/%d is not 100 Hz — this checkpoint does not honour the "
                 "feature-rate contract (docs/music-transcription/SVC_RECORD_SHAPES.md)\n",
                 static_cast<int>(h.sample_rate), static_cast<int>(c.upp));
    return false;
  }
  c.backend.reset(core_frame::one_backend(c.params.use_gpu, 0));
  if (!c.backend) {
    std::fprintf(stderr, "rvc: failed to init CPU backend\n");
    return false;
  }
  if (!core_gguf::load_weights(path, c.backend.get(), "rvc", c.weights)) {
    std::fprintf(stderr, "rvc: failed to load weights from %s\n", path);
    return false;
  }
  // Both lookups may give null; they are tested together so that one message names the pair.
  c.emb_phone = core_gguf::try_get(c.weights.tensors, "enc_p.emb_phone.weight");
  c.emb_g = core_gguf::try_get(c.weights.tensors, "emb_g.weight");
  if (c.emb_phone == nullptr || c.emb_g == nullptr) {
    std::fprintf(stderr, "rvc: missing enc_p.emb_phone.weight / emb_g.weight\n");
    return false;
  }
  if (!core_gguf::check_tensor_type(c.emb_phone, core_gguf::TensorUse::kMatrix, "rvc") ||
      !core_gguf::check_tensor_type(c.emb_g, core_gguf::TensorUse::kMatrix, "rvc")) {
    return false;
  }
  // ne[0] of the projection weight is its input width, the size of one content vector. RVC v1
  // models take 256 values and v2 models 768, so a file that declares 768 over a 256-wide weight
  // stops here.
  if (c.emb_phone->ne[0] != static_cast<int64_t>(h.content_dim)) {
    std::fprintf(stderr, "rvc: content_dim KV says %d but emb_phone is %d — refusing a v1/v2 mismatch\n",
                 static_cast<int>(h.content_dim), static_cast<int>(c.emb_phone->ne[0]));
    return false;
  }
  // The division by upp cannot hit zero, since feature_rate_ok has already required at least 1;
  // the printed fps is 100.
  std::fprintf(stderr, "rvc: content_dim=%d hidden=%d layers=%d heads=%d speakers=%d sr=%d upp=%d (%d fps)\n",
               static_cast<int>(c.emb_phone->ne[0]), static_cast<int>(h.hidden_channels),
               static_cast<int>(h.n_layers), static_cast<int>(h.n_heads), static_cast<int>(h.n_speakers),
               static_cast<int>(h.sample_rate), static_cast<int>(c.upp),
               static_cast<int>(h.sample_rate / static_cast<uint32_t>(c.upp)));
  return true;
}

}  // namespace

const std::vector<core_frame::KeyRow<Hparams>>& key_table() {
  using core_frame::range;
  using H = Hparams;
  // Built once, on the first call. A row ties a file key to a member through a member pointer, so
  // a new scalar field needs a row here or it keeps its default.
  static const std::vector<core_frame::KeyRow<H>> kRows = {
      {"rvc.content_dim", &H::content_dim, range(1, 65536)},
      {"rvc.hidden_channels", &H::hidden_channels, range(1, 65536)},
      {"rvc.inter_channels", &H::inter_channels, range(1, 65536)},
      {"rvc.n_layers", &H::n_layers, range(0, 1024)},
      {"rvc.n_heads", &H::n_heads, range(1, 1024)},
      {"rvc.rel_attn_window", &H::rel_attn_window, range(0, 65536)},
      {"rvc.n_speakers", &H::n_speakers, range(0, 1u << 24)},
      {"rvc.gin_channels", &H::gin_channels, range(0, 65536)},
      {"rvc.sample_rate", &H::sample_rate, range(1000, 384000)},
      {"rvc.upsample_initial_channel", &H::upsample_initial_channel, range(1, 65536)},
      {"rvc.harmonic_num", &H::harmonic_num, range(0, 1024)},
      {"rvc.sine_amp", &H::sine_amp, range(-1e6, 1e6)},
      {"rvc.add_noise_std", &H::add_noise_std, range(0, 1e6)},
      {"rvc.noise_scale", &H::noise_scale, range(0, 1e6)},
      {"rvc.resblock_n_dilations", &H::resblock_n_dilations, range(0, 1024)},
  };
  return kRows;
}

// Multiplies in 64 bits and tests after each factor: both operands stay within int32, so the
// product cannot overflow before the test sees it. Rates 10, 10, 2, 2 give 400.
int64_t samples_per_frame(const std::vector<int32_t>& rates) {
  int64_t upp = 1;
  for (int32_t r : rates) {
    if (r < 1) return 0;
    upp *= r;
    if (upp > std::numeric_limits<int32_t>::max()) return 0;
  }
  return upp;
}

// The first test keeps zero away from the modulo. The remainder test is needed beside the
// quotient: 40000 / 400 passes, while 40050 / 400 also truncates to 100 but leaves 50 and is
// refused.
bool feature_rate_ok(uint32_t sample_rate, int64_t upp) {
  return upp >= 1 && sample_rate % upp == 0 && sample_rate / upp == 100;
}

}  // namespace orvikasr::rvc_svc

extern "C" {

rvc_svc_params rvc_svc_default_params(void) { return rvc_svc_params{0, true}; }

// The lambda stores the caller's parameters in the context, where load reads use_gpu to choose the
// backend.
rvc_svc_context* rvc_svc_init_from_file(const char* path, rvc_svc_params params) {
  return orvikasr::core_frame::init_from_file<rvc_svc_context>(
      path, "rvc", [&](rvc_svc_context& c) { c.params = params; }, orvikasr::rvc_svc::load, rvc_svc_free);
}

void rvc_svc_free(rvc_svc_context* ctx) { orvikasr::core_frame::free_one_backend(ctx); }

// The two parts are released differently: the samples with free, the struct with delete, so
// whoever builds a result must use malloc and new to match. Null is accepted.
void rvc_svc_result_free(rvc_svc_result* result) {
  if (result == nullptr) return;
  std::free(result->samples);
  delete result;
}

}  // extern "C"
