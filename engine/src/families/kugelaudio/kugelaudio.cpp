// The KugelAudio loader: the keys and the four integer lists (each checked
// for its type and count), the token list, two backends, the weights, the
// scheduler with its graph allocator and compute meta, the two latent
// scalars and the acoustic decoder's upsampling kernels re-laid out.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/files/gguf_arrays.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "core/runtime/compute_alloc.h"
#include "families/kugelaudio/kugelaudio_tables.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::kugelaudio {

namespace {

// Builds a ready context from one model file in two passes. The first opens the metadata alone,
// fills the hyper-parameters, lists and tokens and refuses bad values; the second opens backends,
// loads the weights and derives the rest from them. The order in load matters: the scheduler and
// graph allocator need the open backends, and the latent scalars and upsampling slots need the
// loaded tensors. A false from a step makes load itself return false.
constexpr const char* kTag = "kugelaudio";

bool read_list(const gguf_context* g, const char* key, std::vector<int32_t>& list) {
  if (gguf_find_key(g, key) < 0) return true;  // the default list stays
  std::vector<int32_t> v;
  if (!core_gguf_arrays::read_i32_array(g, key, kTag, v)) return false;
  // The cap bounds the work that follows from a list: load looks up one kernel per entry of
  // decoder_ratios.
  if (v.size() > kMaxListEntries) {
    std::fprintf(stderr, "kugelaudio: %s holds %zu entries, more than %zu\n", key, v.size(), kMaxListEntries);
    return false;
  }
  // Assigned after both checks have passed, so a refused list leaves the default in place.
  list = std::move(v);
  return true;
}

bool read_metadata(const gguf_context* g, kugelaudio_context& c) {
  Hparams& h = c.hp;
  // The bound is the member vocab_size, not a fixed number, so the four speech and end ids are
  // held against this file's own vocabulary. With the defaults, 151654 lies below 152064.
  const auto below = core_keys::below<Hparams>(&Hparams::vocab_size, "kugelaudio.vocab_size");
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"kugelaudio.d_lm", &Hparams::d_lm},
      {"kugelaudio.n_lm_layers", &Hparams::n_lm_layers},
      {"kugelaudio.n_heads", &Hparams::n_heads},
      {"kugelaudio.n_kv_heads", &Hparams::n_kv_heads},
      {"kugelaudio.d_ffn", &Hparams::d_ffn},
      {"kugelaudio.vocab_size", &Hparams::vocab_size, core_keys::ints<Hparams>(1, 1u << 24)},
      {"kugelaudio.head_dim", &Hparams::head_dim},
      {"kugelaudio.rope_theta", &Hparams::rope_theta},
      {"kugelaudio.rms_norm_eps", &Hparams::rms_norm_eps},
      {"kugelaudio.vae_dim_acoustic", &Hparams::vae_dim_acoustic},
      {"kugelaudio.vae_dim_semantic", &Hparams::vae_dim_semantic},
      {"kugelaudio.head_layers", &Hparams::head_layers},
      {"kugelaudio.head_ffn_ratio", &Hparams::head_ffn_ratio},
      {"kugelaudio.latent_size", &Hparams::latent_size},
      {"kugelaudio.ddpm_num_steps", &Hparams::ddpm_num_steps},
      {"kugelaudio.ddpm_inference_steps", &Hparams::ddpm_inference_steps},
      {"kugelaudio.diff_norm_eps", &Hparams::diff_norm_eps},
      {"kugelaudio.n_decoder_stages", &Hparams::n_decoder_stages},
      {"kugelaudio.dec_n_filters", &Hparams::dec_n_filters},
      {"kugelaudio.total_upsample", &Hparams::total_upsample},
      {"kugelaudio.at_norm_eps", &Hparams::at_norm_eps},
      {"kugelaudio.has_encoders", &Hparams::has_encoders},
      {"kugelaudio.speech_start_id", &Hparams::speech_start_id, below},
      {"kugelaudio.speech_end_id", &Hparams::speech_end_id, below},
      {"kugelaudio.speech_diffusion_id", &Hparams::speech_diffusion_id, below},
      {"kugelaudio.eos_token_id", &Hparams::eos_token_id, below},
  };
  // Values are read first and checked afterwards, because a bound such as vocab_size may itself
  // come from the file.
  core_keys::read(g, keys, h);
  if (!core_keys::check(keys, h, kTag)) return false;
  if (!read_list(g, "kugelaudio.decoder_ratios", c.decoder_ratios) ||
      !read_list(g, "kugelaudio.decoder_depths", c.decoder_depths) ||
      !read_list(g, "kugelaudio.encoder_ratios", c.encoder_ratios) ||
      !read_list(g, "kugelaudio.encoder_depths", c.encoder_depths)) {
    return false;
  }
  c.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  return true;
}

bool load(kugelaudio_context& c, const char* path) {
  {
    // The inner scope closes the metadata before load_weights opens the same path again; what is
    // needed later has been copied into the context by then.
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    if (!read_metadata(g.get(), c)) return false;
  }
  const Hparams& h = c.hp;
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "kugelaudio: d_lm=%d, layers=%d, heads=%d/%d, ffn=%d, vocab=%d\n", static_cast<int>(h.d_lm),
                 static_cast<int>(h.n_lm_layers), static_cast<int>(h.n_heads), static_cast<int>(h.n_kv_heads),
                 static_cast<int>(h.d_ffn), static_cast<int>(h.vocab_size));
    std::fprintf(stderr, "kugelaudio: vae_dim=%d, latent=%d, diff_steps=%d, head_layers=%d\n",
                 static_cast<int>(h.vae_dim_acoustic), static_cast<int>(h.latent_size),
                 static_cast<int>(h.ddpm_inference_steps), static_cast<int>(h.head_layers));
    std::fprintf(stderr, "kugelaudio: decoder stages=%d, upsample=%dx\n", static_cast<int>(h.n_decoder_stages),
                 static_cast<int>(h.total_upsample));
  }
  // Zero and negative counts become 1, so -3 gives 1 thread.
  const int32_t threads = std::max(1, c.params.n_threads);
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  const bool gpu = c.params.use_gpu;
  // Even without a GPU the main backend has to be a different object from frame.cpu: the scheduler
  // below lists both, so a main equal to the CPU one is refused.
  if (!c.frame.open_backends(setup, threads, true,
                             gpu ? core_frame::gpu_or_new_cpu_backend : core_frame::new_cpu_backend) ||
      c.frame.main == c.frame.cpu.get()) {
    return false;
  }
  c.frame.set_threads(threads);
  // The main backend may itself be a CPU backend beside frame.cpu, and then it needs its own
  // thread count.
  if (ggml_backend_is_cpu(c.frame.main)) ggml_backend_cpu_set_n_threads(c.frame.main, threads);
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) return false;
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  // Each tensor may be absent, but a file with none under "model." is no
  // model of this family.
  if (!core_frame::holds_model(c.frame.weights.tensors, {"model."}, "model.speech_scaling_factor", kTag)) return false;
  // The scheduler prefers backends in list order and expects a CPU backend last, so these two must
  // not be swapped.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(orvikasr::core_sched::new_sched(list, nullptr, 2, 65536, kTag));
  if (!c.frame.sched) return false;
  c.galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(c.frame.main)));
  // Room for the headers of 8192 tensors and one graph of 65536 nodes without gradients; tensor
  // data does not live here.
  c.frame.compute_meta.assign(ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(65536, false), 0);
  const auto& m = c.frame.weights.tensors;
  const ggml_tensor* scale = core_gguf::try_get(m, "model.speech_scaling_factor");
  const ggml_tensor* bias = core_gguf::try_get(m, "model.speech_bias_factor");
  // The two scalars are taken as a pair. A file holding just one of them keeps the defaults of 1.0
  // and 0.0.
  if (scale != nullptr && bias != nullptr) {
    // Read by their stored type (a scalar need not be F32).
    const std::vector<float> s = core_host_weights::tensor_floats(scale);
    const std::vector<float> b = core_host_weights::tensor_floats(bias);
    if (!s.empty() && !b.empty()) {
      c.speech_scaling_factor = s[0];
      c.speech_bias_factor = b[0];
    }
  }
  std::vector<const ggml_tensor*> slots;
  for (size_t i = 0; i < c.decoder_ratios.size(); ++i) {
    // Ratio i belongs to layer i + 1, so the six default ratios look up layers 1 to 6. A missing
    // kernel still pushes a null, which keeps slot i in step with decoder_ratios[i].
    const std::string n =
        "model.acoustic_tokenizer.decoder.upsample_layers." + std::to_string(i + 1) + ".0.convtr.convtr.weight";
    slots.push_back(core_gguf::try_get(m, n.c_str()));
  }
  c.ups.build_slots(slots, c.frame.main, kTag);
  // Seed 0 takes the clock in seconds, so a repeatable run needs a non-zero seed.
  c.rng.seed(c.params.seed != 0 ? c.params.seed : static_cast<uint32_t>(std::time(nullptr)));
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "kugelaudio: loaded %zu tensors (backend: %s)\n", m.size(), ggml_backend_name(c.frame.main));
    std::fprintf(stderr, "kugelaudio: scaling=%.6f bias=%.6f\n", static_cast<double>(c.speech_scaling_factor),
                 static_cast<double>(c.speech_bias_factor));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::kugelaudio

extern "C" {

kugelaudio_context_params kugelaudio_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<kugelaudio_context_params>(true);
  p.param_i32_0 = 2048;
  p.param_i32_1 = 20;
  p.param_f32_0 = 3.0f;
  p.flash_attn = true;
  return p;
}

kugelaudio_context* kugelaudio_init_from_file(const char* path, kugelaudio_context_params params) {
  return orvikasr::core_frame::init_with_params(path, "kugelaudio", params, orvikasr::kugelaudio::load,
                                                kugelaudio_free);
}

// Members go in reverse order of declaration, so ups and galloc are released before the frame that
// holds their backends. A null pointer does nothing.
void kugelaudio_free(kugelaudio_context* ctx) { delete ctx; }

}  // extern "C"
