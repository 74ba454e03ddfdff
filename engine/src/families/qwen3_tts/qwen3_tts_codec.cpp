// The Qwen3 TTS speech-tokenizer codec: the decoder (quantiser codebooks, a
// transformer, two upsampling stages, four snake-activated blocks), the F32
// matrix forms of its six transposed convolutions, F32 copies of its F16
// kernels, and, when the file has it, the encoder with host codebooks.
#include <cstdio>
#include <cstring>

#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/qwen3_tts/qwen3_tts_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::qwen3_tts_codec {

using namespace core_frame::table_words;

namespace {
constexpr const char* kTag = "qwen3_tts";
using Map = std::map<std::string, ggml_tensor*>;

// The position of a name here is its slot in XLayer::t, so slot 2 of layer 0 is looked up as
// "codec.dec.xfmr.blk.0.attn_q_w". Reordering the list would move tensors to other slots while
// every lookup still succeeds.
const char* const kXLayerNames[11] = {"attn_norm_w", "ffn_norm_w", "attn_q_w", "attn_k_w", "attn_v_w", "attn_o_w",
                                      "attn_ls_w",   "ffn_gate_w", "ffn_up_w", "ffn_down_w", "ffn_ls_w"};
// Two slots are also used by number elsewhere: 0, the transposed-convolution kernel that load_into
// turns into a matrix, and 2, the cnx.dw_w kernel that bake may copy to F32. Keep those positions
// in step with both functions.
const char* const kUpNames[11] = {"tconv_w",   "tconv_b",   "cnx.dw_w",  "cnx.dw_b",  "cnx.norm_w", "cnx.norm_b",
                                  "cnx.pw1_w", "cnx.pw1_b", "cnx.pw2_w", "cnx.pw2_b", "cnx.gamma"};
// Slots 4 and 6, conv1_w and conv2_w, are the ones bake addresses by number.
const char* const kUnitNames[8] = {"act1_a", "act1_b", "act2_a", "act2_b", "conv1_w", "conv1_b", "conv2_w", "conv2_b"};

ggml_tensor* req(const Map& m, const std::string& name) { return core_gguf::require(m, name.c_str(), "codec"); }

// Tests only whether the variable has a value, not what it says: setting one of these switches to
// "0" still turns it on. ORVIKASR_QWEN3_TTS_CODEC_FASTCONV is read differently, in bake.
bool present(const char* name) { return orvikasr_env::value(name) != nullptr; }

}  // namespace

const std::vector<KeyRow<Hparams>>& key_table() {
  // Built once, on the first call, and shared afterwards. The layer count may be 0, which leaves
  // the decoder's layer list empty; sizes such as d_model and n_heads start at 1.
  static const std::vector<KeyRow<Hparams>> rows = {
      {"qwen3tts_codec.dec.n_layers", &Hparams::n_layers, range(0, 256)},
      {"qwen3tts_codec.dec.d_model", &Hparams::d_model, range(1, 1 << 16)},
      {"qwen3tts_codec.dec.n_heads", &Hparams::n_heads, range(1, 1024)},
      {"qwen3tts_codec.dec.head_dim", &Hparams::head_dim, range(1, 4096)},
      {"qwen3tts_codec.dec.ff_dim", &Hparams::ff_dim, range(1, 1 << 20)},
      {"qwen3tts_codec.dec.n_quantizers", &Hparams::n_quantizers, range(1, 64)},
      {"qwen3tts_codec.dec.codebook_size", &Hparams::codebook_size, range(1, 1 << 20)},
      {"qwen3tts_codec.dec.latent_dim", &Hparams::latent_dim, range(1, 1 << 16)},
      {"qwen3tts_codec.dec.decoder_dim", &Hparams::decoder_dim, range(1, 1 << 16)},
      {"qwen3tts_codec.dec.sliding_window", &Hparams::sliding_window, range(0, 1 << 20)},
      {"qwen3tts_codec.dec.max_pos", &Hparams::max_pos, range(1, 1 << 24)},
      {"qwen3tts_codec.dec.rope_theta", &Hparams::rope_theta, range(1e-3, 1e12)},
      {"qwen3tts_codec.dec.rms_norm_eps", &Hparams::rms_eps, range(1e-12, 1.0)},
  };
  return rows;
}

namespace {

// The backend rule and its reason.
ggml_backend_t choose(ggml_backend_t main, ggml_backend_t cpu, const char*& reason) {
  const bool metal = present("ORVIKASR_QWEN3_TTS_CODEC_FORCE_METAL");
  const bool gpu = present("ORVIKASR_QWEN3_TTS_CODEC_GPU");
  const bool force_cpu = present("ORVIKASR_QWEN3_TTS_CODEC_CPU");
  bool hip_native = present("ORVIKASR_QWEN3_TTS_HIP_CODEC_NATIVE");
  // The old variable name is consulted only when the new one is unset, so the deprecation warning
  // does not appear for a setup that already uses the new name.
  if (!hip_native && orvikasr_env::value("QWEN3_TTS_HIP_CODEC_NATIVE") != nullptr) {
    orvikasr_env::warn_deprecated("QWEN3_TTS_HIP_CODEC_NATIVE", "ORVIKASR_QWEN3_TTS_HIP_CODEC_NATIVE");
    hip_native = true;
  }
  // Compares the first four characters, so a numbered device name such as "ROCm0" matches too. The
  // native switch cancels the ROCm exception but does not override a forced CPU.
  const bool rocm = std::strncmp(ggml_backend_name(main), "ROCm", 4) == 0 && !hip_native;
  // The two GPU switches win over everything, including the CPU switch. With no variable set, a
  // ROCm main backend gives rocm = true and on_main = false, so the codec goes to the CPU; another
  // GPU backend gives on_main = true.
  const bool on_main = metal || gpu || (!force_cpu && main != cpu && !rocm);
  // The tests follow the precedence of the decision above, so the logged reason names the rule
  // that decided. The texts are string literals and stay valid after the return.
  if (metal) reason = "QWEN3_TTS_CODEC_FORCE_METAL=1";
  else if (gpu) reason = "QWEN3_TTS_CODEC_GPU=1";
  else if (force_cpu) reason = "QWEN3_TTS_CODEC_CPU=1";
  else if (rocm && main != cpu) reason = "#337 ROCm correctness fallback";
  else reason = on_main ? "GPU default" : "CPU default";
  return on_main ? main : cpu;
}

bool tconv_ok(const ggml_tensor* t, const char* what) {
  if (t == nullptr) {
    std::fprintf(stderr, "qwen3_tts: codec: transposed convolution '%s' is missing\n", what);
    return false;
  }
  // ggml_n_dims ignores trailing dimensions of size 1, so a kernel whose third dimension is 1
  // counts as 2-D and is refused here.
  if ((t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) || ggml_n_dims(t) != 3) {
    std::fprintf(stderr, "qwen3_tts: codec: transposed convolution '%s' must be a 3-D F32 or F16 kernel\n", what);
    return false;
  }
  return true;
}

// F32 copies of the F16 kernels wider than one tap (non-fatal).
void bake(Codec& c) {
  // On by default: only the exact value "0" turns the copies off.
  const char* sw = orvikasr_env::value("ORVIKASR_QWEN3_TTS_CODEC_FASTCONV");
  if (sw != nullptr && std::strcmp(sw, "0") == 0) return;
  // Holds the addresses of the codec's pointer fields, not the tensors, so that a later assignment
  // through a slot redirects the codec itself to the copy.
  std::vector<ggml_tensor**> slots = {&c.pre_conv_w, &c.in_conv_w, &c.out[2], &c.rvq_first_proj, &c.rvq_rest_proj,
                                      &c.up[0].t[2], &c.up[1].t[2]};
  for (Block& b : c.blocks) {
    for (Unit& u : b.units) {
      slots.push_back(&u.t[4]);
      slots.push_back(&u.t[6]);
    }
  }
  std::vector<ggml_tensor**> todo;
  for (ggml_tensor** s : slots) {
    if (*s != nullptr && (*s)->type == GGML_TYPE_F16 && (*s)->ne[0] > 1) todo.push_back(s);
  }
  if (todo.empty()) return;
  // The last field is no_alloc: this context holds only tensor headers, and the data lives in the
  // backend buffer allocated below. The size covers one header per copy, one spare and 4096 bytes
  // of slack.
  ggml_init_params ip{ggml_tensor_overhead() * (todo.size() + 1) + 4096, nullptr, true};
  c.baked.ctx.reset(ggml_init(ip));
  if (!c.baked.ctx) return;
  std::vector<ggml_tensor*> made;
  for (ggml_tensor** s : todo) {
    ggml_tensor* t = ggml_new_tensor(c.baked.ctx.get(), GGML_TYPE_F32, GGML_MAX_DIMS, (*s)->ne);
    ggml_format_name(t, "%s.f32", (*s)->name);
    made.push_back(t);
  }
  // No slot has been redirected yet, so when the allocation fails the codec simply keeps its F16
  // kernels.
  c.baked.buf.reset(ggml_backend_alloc_ctx_tensors(c.baked.ctx.get(), c.backend));
  if (!c.baked.buf) {
    std::fprintf(stderr, "qwen3_tts: codec: fastconv F32 kernel bake alloc failed (non-fatal)\n");
    c.baked.ctx.reset();
    return;
  }
  std::vector<float> host;
  for (size_t i = 0; i < todo.size(); ++i) {
    // A kernel that cannot be read keeps its F16 original; its prepared copy stays unused in the
    // buffer and is not counted in n_baked.
    if (!core_frame::read_floats(*todo[i], host, kTag)) continue;
    ggml_backend_tensor_set(made[i], host.data(), 0, host.size() * sizeof(float));
    *todo[i] = made[i];
    ++c.n_baked;
  }
}

// Checks that the encoder tensors are there and copies its codebooks to host memory. The result is
// reported through encoder_loaded alone: an early return leaves it unset, and the decoder loaded
// before stays usable.
void load_encoder(Codec& c, int32_t verbosity) {
  const Map& m = c.weights.tensors;
  // With named false a missing tensor passes silently, which is used for the attn_ls and ffn_ls
  // tensors.
  auto find = [&](const std::string& n, bool named) {
    ggml_tensor* t = core_gguf::try_get(m, n.c_str());
    if (t == nullptr && named) std::fprintf(stderr, "qwen3_tts: cenc: missing '%s'\n", n.c_str());
    return t;
  };
  for (const char* n : {"init_w", "init_b", "final_w", "final_b"}) find(std::string("codec.enc.seanet.") + n, true);
  for (int b = 0; b < 4; ++b) {
    const std::string s = "codec.enc.seanet.blk." + std::to_string(b) + ".";
    const bool sw = find(s + "short_w", true) != nullptr;
    find(s + "short_b", true);
    find(s + "exp_w", true);
    find(s + "exp_b", true);
    const std::string d = "codec.enc.seanet.ds." + std::to_string(b) + ".";
    const bool dw = find(d + "w", true) != nullptr;
    find(d + "b", true);
    // Tested after all six lookups of the stage, so every name missing from it is printed before
    // giving up. Only short_w and the ds kernel end the load; the others are just reported.
    if (!sw || !dw) return;
  }
  for (int l = 0; l < 8; ++l) {
    const std::string s = "codec.enc.xfmr.blk." + std::to_string(l) + ".";
    // Cleared only by a missing norm1_w, attn_q_w or fc1_w. As above, the layer's remaining names
    // are still looked up first.
    bool ok = true;
    for (const char* n : {"norm1_w", "norm1_b", "norm2_w", "norm2_b", "attn_q_w", "attn_k_w", "attn_v_w", "attn_o_w"}) {
      const bool got = find(s + n, true) != nullptr;
      if (!got && (std::strcmp(n, "norm1_w") == 0 || std::strcmp(n, "attn_q_w") == 0)) ok = false;
    }
    find(s + "attn_ls", false);
    if (find(s + "fc1_w", true) == nullptr) ok = false;
    find(s + "fc2_w", true);
    find(s + "ffn_ls", false);
    if (!ok) return;
  }
  find("codec.enc.ds_w", true);
  const bool sem_in = find("codec.enc.rvq.sem.in_w", true) != nullptr;
  find("codec.enc.rvq.sem.out_w", true);
  const bool ac_in = find("codec.enc.rvq.ac.in_w", true) != nullptr;
  find("codec.enc.rvq.ac.out_w", true);
  if (!sem_in || !ac_in) return;
  // Codebooks: F32 with at least 2048 x 256 values, never read past their end.
  auto book = [&](const std::string& n, std::vector<float>& out) {
    const ggml_tensor* t = find(n, true);
    if (t == nullptr) return false;
    if (t->type != GGML_TYPE_F32 || ggml_nelements(t) < kEncoderBookValues) {
      std::fprintf(stderr, "qwen3_tts: cenc: codebook '%s' must hold %lld F32 values\n", n.c_str(),
                   static_cast<long long>(kEncoderBookValues));
      return false;
    }
    // A larger tensor is accepted, but only its first kEncoderBookValues values are copied. At
    // 2048 x 256 that is 524288 floats, or 2097152 bytes, per book.
    out.resize(kEncoderBookValues);
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return true;
  };
  if (!book("codec.enc.rvq.sem.cb", c.sem_book)) return;
  // Sized before the loop so that each index is valid. If a later book fails, the earlier ones
  // stay filled, so encoder_loaded and not the vectors tells whether the encoder can be used.
  c.ac_books.assign(kRestBooks, {});
  for (int k = 0; k < kRestBooks; ++k) {
    if (!book("codec.enc.rvq.ac." + std::to_string(k) + ".cb", c.ac_books[static_cast<size_t>(k)])) return;
  }
  c.encoder_meta.assign(ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), 0);
  c.encoder_loaded = true;
  if (verbosity >= 1) std::fprintf(stderr, "qwen3_tts: codec encoder loaded (SEANet+xfmr+RVQ)\n");
}

// Order matters here: hyperparameters size the layer list, the backend must be chosen before the
// weights are placed on it, and the kernel passes need the resolved tensor pointers. On false the
// codec is left partly filled, and load releases it.
bool load_into(Codec& c, const char* path, ggml_backend_t main, ggml_backend_t cpu, int32_t verbosity) {
  {
    // The metadata is scoped to this block, so it is closed before load_weights opens the path
    // again. A value refused by the key table ends the load before any weights are read.
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "qwen3_tts: codec: cannot open '%s'\n", path);
      return false;
    }
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, "qwen3_tts: codec")) return false;
  }
  const char* reason = "";
  c.backend = choose(main, cpu, reason);
  if (verbosity >= 1) {
    std::fprintf(stderr, "qwen3_tts: codec: %s - loading weights onto %s\n", reason, ggml_backend_name(c.backend));
  }
  if (!core_gguf::load_weights(path, c.backend, "codec", c.weights)) {
    std::fprintf(stderr, "qwen3_tts: codec: failed to load weights from '%s'\n", path);
    return false;
  }
  const Map& m = c.weights.tensors;
  c.rvq_first_book = req(m, "codec.dec.rvq_first.codebook");
  c.rvq_first_proj = req(m, "codec.dec.rvq_first.out_proj_w");
  for (int k = 0; k < kRestBooks; ++k) c.rvq_rest_books[k] = req(m, "codec.dec.rvq_rest." + std::to_string(k) + ".codebook");
  c.rvq_rest_proj = req(m, "codec.dec.rvq_rest.out_proj_w");
  c.pre_conv_w = req(m, "codec.dec.pre_conv_w");
  c.pre_conv_b = req(m, "codec.dec.pre_conv_b");
  const char* xn[5] = {"in_proj_w", "in_proj_b", "norm_w", "out_proj_w", "out_proj_b"};
  for (int i = 0; i < 5; ++i) c.xfmr[i] = req(m, std::string("codec.dec.xfmr.") + xn[i]);
  // A fresh list of hp.n_layers entries, which the loop below fills by index.
  c.layers.assign(c.hp.n_layers, XLayer{});
  for (uint32_t l = 0; l < c.hp.n_layers; ++l) {
    for (int i = 0; i < 11; ++i) {
      c.layers[l].t[i] = req(m, "codec.dec.xfmr.blk." + std::to_string(l) + "." + kXLayerNames[i]);
    }
  }
  for (int s = 0; s < kUpStages; ++s) {
    for (int i = 0; i < 11; ++i) c.up[s].t[i] = req(m, "codec.dec.up." + std::to_string(s) + "." + kUpNames[i]);
  }
  c.in_conv_w = req(m, "codec.dec.in_conv_w");
  c.in_conv_b = req(m, "codec.dec.in_conv_b");
  for (int b = 0; b < kBlocks; ++b) {
    const std::string p = "codec.dec.blk." + std::to_string(b) + ".";
    Block& blk = c.blocks[b];
    blk.snake_a = req(m, p + "snake_a");
    blk.snake_b = req(m, p + "snake_b");
    blk.tconv_w = req(m, p + "tconv_w");
    blk.tconv_b = req(m, p + "tconv_b");
    for (int u = 0; u < kUnits; ++u) {
      for (int i = 0; i < 8; ++i) {
        blk.units[u].t[i] = req(m, p + "res." + std::to_string(u) + "." + kUnitNames[i]);
      }
    }
  }
  const char* on[4] = {"out_snake_a", "out_snake_b", "out_conv_w", "out_conv_b"};
  for (int i = 0; i < 4; ++i) c.out[i] = req(m, std::string("codec.dec.") + on[i]);
  // The six transposed convolutions are needed whole before any matrix form.
  std::vector<const ggml_tensor*> sources;
  // Stages go in first and blocks after them; the copies are later picked by that same position.
  for (int s = 0; s < kUpStages; ++s) {
    if (!tconv_ok(c.up[s].t[0], ("codec.dec.up." + std::to_string(s) + ".tconv_w").c_str())) return false;
    sources.push_back(c.up[s].t[0]);
  }
  for (int b = 0; b < kBlocks; ++b) {
    if (!tconv_ok(c.blocks[b].tconv_w, ("codec.dec.blk." + std::to_string(b) + ".tconv_w").c_str())) return false;
    sources.push_back(c.blocks[b].tconv_w);
  }
  if (!c.tconv.build(sources, c.backend, kTag)) {
    std::fprintf(stderr, "qwen3_tts: codec: failed to alloc permuted weight buffer\n");
    return false;
  }
  // With two upsampling stages, copies 0 and 1 belong to them and block b takes copy 2 + b, so
  // block 3 gets copy 5.
  for (int s = 0; s < kUpStages; ++s) c.up[s].tconv_mat = c.tconv.copies[static_cast<size_t>(s)];
  for (int b = 0; b < kBlocks; ++b) c.blocks[b].tconv_mat = c.tconv.copies[static_cast<size_t>(kUpStages + b)];
  bake(c);
  c.compute_meta.assign(ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), 0);
  // The scheduler is given the CPU backend alone, whichever backend choose picked for the weights.
  ggml_backend_t one = cpu;
  c.sched.reset(orvikasr::core_sched::new_sched(&one, nullptr, 1, 8192, kTag));
  if (!c.sched) {
    std::fprintf(stderr, "qwen3_tts: codec: failed to create CPU scheduler\n");
    return false;
  }
  if (verbosity >= 1) {
    std::fprintf(stderr, "qwen3_tts: codec loaded from '%s'  (%uL d=%u/%u  rvq=%u)\n", path, c.hp.n_layers,
                 c.hp.d_model, c.hp.latent_dim, c.hp.n_quantizers);
  }
  // Runs last and its outcome is not tested: a file without an encoder still loads as a decoder.
  load_encoder(c, verbosity);
  return true;
}

}  // namespace

// The caller owns the result and releases it with this namespace's free. Null means a null
// argument, a failed allocation or a failed load.
Codec* load(const char* path, ggml_backend_t main, ggml_backend_t cpu, int32_t verbosity) {
  if (path == nullptr || main == nullptr || cpu == nullptr) return nullptr;
  auto* c = new (std::nothrow) Codec();
  if (c == nullptr) return nullptr;
  if (!load_into(*c, path, main, cpu, verbosity)) {
    // This is the function below, not the C library's free: it runs the Codec destructor, which a
    // partly loaded codec needs.
    free(c);
    return nullptr;
  }
  return c;
}

void free(Codec* c) { delete c; }

}  // namespace orvikasr::qwen3_tts_codec

extern "C" {

int32_t qwen3_tts_set_codec_path(qwen3_tts_context* ctx, const char* path) {
  if (ctx == nullptr || path == nullptr) return -1;
  // Stored before the load, so codec_path names the new file even when the call then returns -1.
  ctx->codec_path = path;
  // The codec held so far goes first: nothing of it survives a reload.
  ctx->codec.reset();
  // Uses the backends the context already opened. On failure the context is left without a codec,
  // since the old one is already gone.
  ctx->codec.reset(orvikasr::qwen3_tts_codec::load(path, ctx->frame.main, ctx->frame.cpu.get(), ctx->params.verbosity));
  return ctx->codec ? 0 : -1;
}

qwen3_tts_context* qwen3_tts_init_codec_only(const char* path, qwen3_tts_context_params params) {
  // The second callback reads c.params for the thread count, the GPU choice and the verbosity, so
  // it relies on the first having stored them.
  return orvikasr::core_frame::init_from_file<qwen3_tts_context>(
      path, "qwen3_tts", [&](qwen3_tts_context& c) { c.params = params; },
      [](qwen3_tts_context& c, const char* p) {
        orvikasr::core_frame::FrameSetup setup;
        setup.tag = "qwen3_tts";
        // Must come before the codec load, which refuses a null main or CPU backend.
        if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) return false;
        c.codec.reset(orvikasr::qwen3_tts_codec::load(p, c.frame.main, c.frame.cpu.get(), c.params.verbosity));
        if (!c.codec) {
          std::fprintf(stderr, "qwen3_tts: codec-only init: failed to load codec\n");
          return false;
        }
        // The frame's own scheduler, separate from the one inside the codec; if it cannot be made,
        // the whole init fails although the codec has loaded.
        return c.frame.make_scheduler(setup);
      },
      qwen3_tts_free);
}

}  // extern "C"
