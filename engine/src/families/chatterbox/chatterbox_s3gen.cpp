// The S3Gen loader: flow-matching mel generator, HiFT vocoder, S3 speech
// tokenizer and CAM++ speaker encoder from one side file, with the flow
// decoder placed on the GPU or the CPU, the vocoder's residual convolutions
// packed for the CPU kernels, F16 convolution kernels copied to F32 once,
// and the upsampling kernels re-laid for a matrix product.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/files/host_weights.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "families/chatterbox/chatterbox_tables.h"
#include "ggml-cpu.h"

namespace orvikasr::chatterbox_s3gen {

namespace {
constexpr const char* kTag = "s3gen";
// One node budget serves the frame setup, the backend scheduler and the size of compute_meta, so
// the three agree on the largest graph; change it here only.
constexpr int32_t kNodes = 32768;
using Map = std::map<std::string, ggml_tensor*>;

bool starts_with(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }
// The "s3.fd." prefix alone marks a flow-decoder tensor. The split load, the scan for quantised
// types and the F16 conversion all rely on this one test.
bool is_flow_decoder(const char* name) { return starts_with(name, "s3.fd."); }
// Filter for the split load: true for a tensor that belongs on the main backend, false for a
// flow-decoder tensor that stays on the CPU.
bool not_flow_decoder(const char* name, void*) { return !is_flow_decoder(name); }

// Matches weights and biases of the c1 and c2 convolutions in both kinds of residual block, the
// same names vocoder_convs builds. shadow_conv_kernels uses it to leave out kernels that are
// already packed.
bool is_packed_conv_name(const std::string& n) {
  return (n.rfind("s3.v.rb.", 0) == 0 || n.rfind("s3.v.srb.", 0) == 0) &&
         (n.find(".c1.") != std::string::npos || n.find(".c2.") != std::string::npos);
}
}  // namespace

// Only the first character counts: "1", "Yes" and "y" are true, while null, an empty value, "true"
// and "on" are false.
bool yes(const char* value) { return value != nullptr && (value[0] == '1' || value[0] == 'Y' || value[0] == 'y'); }

std::vector<VocoderConv> vocoder_convs() {
  std::vector<VocoderConv> out;
  static const int32_t kC1Dilation[3] = {1, 3, 5};
  auto block = [&](const char* prefix, int b) {
    for (int d = 0; d < 3; ++d) {
      for (const char* c : {"c1", "c2"}) {
        const std::string p = std::string(prefix) + std::to_string(b) + "." + c + "." + std::to_string(d) + ".";
        // Only c1 is dilated, by 1, 3 or 5 according to d; c2 has dilation 1 throughout.
        out.push_back({p + "weight", p + "bias", std::strcmp(c, "c1") == 0 ? kC1Dilation[d] : 1});
      }
    }
  };
  for (int b = 0; b < kResBlocks; ++b) block("s3.v.rb.", b);
  for (int b = 0; b < kSourceBlocks; ++b) block("s3.v.srb.", b);
  return out;
}

namespace {

// Step 7: F16 copies of the quantised flow-decoder tensors, on the main backend.
bool dequantize_flow_decoder(chatterbox_s3gen_context& c) {
  Map& map = c.frame.weights.tensors;
  std::vector<std::string> names;
  size_t before = 0;
  // Names are gathered first because the context below is sized from their number, and the map
  // entries are replaced only once the copies exist.
  for (const auto& [name, t] : map) {
    if (is_flow_decoder(name.c_str()) && ggml_is_quantized(t->type)) {
      names.push_back(name);
      before += ggml_nbytes(t);
    }
  }
  // The last field is no_alloc: this context holds tensor descriptors only, with eight spare ones
  // and 4096 bytes of slack, and the data goes into a backend buffer.
  ggml_init_params ip{ggml_tensor_overhead() * (names.size() + 8) + 4096, nullptr, true};
  c.dequant_ctx.reset(ggml_init(ip));
  if (!c.dequant_ctx) return false;
  std::vector<ggml_tensor*> copies;
  for (const std::string& n : names) {
    const ggml_tensor* src = map.at(n);
    ggml_tensor* t = ggml_new_tensor(c.dequant_ctx.get(), GGML_TYPE_F16, GGML_MAX_DIMS, src->ne);
    ggml_set_name(t, n.c_str());
    copies.push_back(t);
  }
  // With nothing quantised this is a success with an empty context, and no buffer is requested.
  if (names.empty()) return true;
  // One buffer takes the whole context, so every copy has to be created before this call.
  c.dequant_buf.reset(ggml_backend_alloc_ctx_tensors(c.dequant_ctx.get(), c.frame.main));
  if (!c.dequant_buf) {
    std::fprintf(stderr, "%s: cannot allocate the dequantised flow-decoder copies\n", kTag);
    return false;
  }
  size_t after = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<ggml_fp16_t> half;
    // The map still points at the quantised source here, because its entry is swapped only after
    // the upload. A failed conversion can leave the map partly swapped, and load_s3gen then gives
    // up the load.
    if (!core_frame::to_f16(map.at(names[i]), half, kTag)) return false;
    ggml_backend_tensor_set(copies[i], half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    after += ggml_nbytes(copies[i]);
    // From here on a lookup by this name yields the F16 copy. The quantised tensor is not released
    // here.
    map[names[i]] = copies[i];
  }
  c.dequant_count = names.size();
  if (c.verbosity > 0) {
    std::fprintf(stderr,
                 "s3gen: quantized CFM on Metal → dequantized %zu UNet1D weights q8→F16 GPU-resident (%.0f→%.0f MiB; "
                 "correct mul_mm_f16_f32_hp path, full GPU speed; ORVIKASR_S3GEN_UNET_CPU=1 for the CPU route)\n",
                 names.size(), before / 1048576.0, after / 1048576.0);
  }
  return true;
}

// Step 8: the 72 residual convolutions packed for the CPU kernels, all or none.
void pack_vocoder(chatterbox_s3gen_context& c) {
  const char* requested_v = orvikasr_env::value("ORVIKASR_S3GEN_SIMDCONV");
  // Packing is off unless asked for. Any non-empty value that does not start with "0" counts,
  // which is wider than yes(): "on" works here.
  const bool requested = requested_v != nullptr && requested_v[0] != '\0' && requested_v[0] != '0';
  // Packed kernels are for the CPU, so the vocoder must run there, either because the CPU is the
  // main backend or because the variable demands it.
  const bool vocoder_cpu = c.frame.main == c.frame.cpu.get() || yes(orvikasr_env::value("ORVIKASR_S3GEN_VOCODER_CPU"));
  bool active = requested && vocoder_cpu;
  const Map& map = c.frame.weights.tensors;
  const std::vector<VocoderConv> convs = vocoder_convs();
  int packed = 0;
  const int32_t isa = core_cpu_conv1d::best_isa();
  // The first kernel that does not fit clears active and ends the loop, since a partly packed
  // vocoder is not used.
  for (size_t i = 0; i < convs.size() && active; ++i) {
    const ggml_tensor* w = core_gguf::try_get(map, convs[i].weight.c_str());
    const ggml_tensor* b = core_gguf::try_get(map, convs[i].bias.c_str());
    // A kernel [K, C, C]: equal input and output channels.
    if (w == nullptr || ggml_n_dims(w) != 3 || w->ne[0] < 1 || w->ne[1] < 1 || w->ne[1] != w->ne[2]) {
      active = false;
      break;
    }
    const int32_t k = static_cast<int32_t>(w->ne[0]);
    const int32_t ch = static_cast<int32_t>(w->ne[1]);
    std::vector<float> wf;
    // A convolution without a bias keeps these zeros, so the packer gets one bias value per output
    // channel either way.
    std::vector<float> bf(static_cast<size_t>(ch), 0.0f);
    // A missing bias is accepted, but one that is present must have exactly ch values, and both
    // types must be convertible to float.
    if (!core_host_weights::converts_to_float(w->type) || (b != nullptr && (ggml_nelements(b) != ch ||
                                                                           !core_host_weights::converts_to_float(b->type)))) {
      active = false;
      break;
    }
    wf = core_host_weights::tensor_floats(w);
    if (b != nullptr) bf = core_host_weights::tensor_floats(b);
    const int32_t dil = convs[i].dilation;
    // Six convolutions per block: entry 8 goes to block 8 / 6 = 1, slot 8 % 6 = 2, which is c1 of
    // the second dilation.
    core_cpu_conv1d::Packed& slot = c.packed[i / 6].convs[i % 6];
    // The padding dil * (k - 1) / 2 keeps the output as long as the input for an odd kernel: k = 3
    // with dilation 5 pads 5 on each side, matching a span of 10 extra samples.
    if (!core_cpu_conv1d::pack_weights(slot, wf.data(), bf.data(), k, ch, ch, dil, dil * (k - 1) / 2, isa)) {
      active = false;
      break;
    }
    ++packed;
  }
  c.simd_vocoder = active && packed == kVocoderConvs;
  // Slots filled before a failure are emptied again, so simd_vocoder being false means that no
  // packed kernel is left in the context.
  if (!c.simd_vocoder) {
    for (PackedBlock& pb : c.packed) {
      for (core_cpu_conv1d::Packed& p : pb.convs) p = core_cpu_conv1d::Packed{};
    }
  }
  c.packed_convs = c.simd_vocoder ? packed : 0;
  // The debug variable prints this line even at verbosity 0 and without a request. The count shown
  // is how far packing got, whereas packed_convs is 0 after a fallback.
  if ((requested && c.verbosity > 0) || orvikasr_env::value("ORVIKASR_S3GEN_SIMDCONV_DEBUG") != nullptr) {
    const char* isa_name = !c.simd_vocoder ? "fallback" : c.packed[0].convs[0].blocked ? "neon" : "scalar";
    std::fprintf(stderr, "s3gen: HiFT SIMDCONV %s: packed %d/%d ResBlock convs, isa=%s%s\n",
                 c.simd_vocoder ? "ON" : "OFF", packed, kVocoderConvs, isa_name,
                 requested && !vocoder_cpu ? " (GPU vocoder -> ggml fallback)" : "");
  }
}

// Step 9: F32 copies of the F16 convolution kernels, on the backend their
// weights live on.
void shadow_conv_kernels(chatterbox_s3gen_context& c) {
  const char* v = orvikasr_env::value("ORVIKASR_S3GEN_FASTCONV");
  // This pass is on by default, and only a value starting with "0" turns it off, the reverse of
  // the SIMDCONV switch.
  if (v != nullptr && v[0] == '0') return;
  Map& map = c.frame.weights.tensors;
  const bool two = c.frame.main != c.frame.cpu.get();
  ggml_backend_buffer_type_t cpu_type = ggml_backend_get_default_buffer_type(c.frame.cpu.get());
  std::vector<ggml_tensor*> main_list;
  std::vector<ggml_tensor*> cpu_list;
  for (const auto& [name, t] : map) {
    // ggml_n_dims ignores trailing dimensions of size 1, so a kernel shaped [7, 64, 1] counts as
    // two-dimensional and is left alone. The upsampling kernels are skipped because load_s3gen
    // re-lays them separately and needs them as loaded.
    if (t->type != GGML_TYPE_F16 || ggml_n_dims(t) != 3 || name.find(".ups.") != std::string::npos) continue;
    // Packed kernels already have their own float form, so an F32 copy would only cost memory.
    // This test is why pack_vocoder has to run first.
    if (c.simd_vocoder && is_packed_conv_name(name)) continue;
    // The buffer type tells where a weight lives. With a single backend on_cpu is false for every
    // tensor, so all candidates go to main_list and the CPU shadow is not built.
    const bool on_cpu = two && t->buffer != nullptr && ggml_backend_buffer_get_type(t->buffer) == cpu_type;
    (on_cpu ? cpu_list : main_list).push_back(t);
  }
  c.shadow_main.build(c.frame.main, main_list, true);
  if (two) c.shadow_cpu.build(c.frame.cpu.get(), cpu_list, true);
  // The shadow maps are keyed by the original tensor pointer, so the swap comes after both builds.
  // Once t is replaced it is no longer a valid key, hence the continue.
  for (auto& [name, t] : map) {
    auto it = c.shadow_main.map.find(t);
    if (it != c.shadow_main.map.end()) {
      t = it->second;
      ++c.fastconv_swapped;
      continue;
    }
    it = c.shadow_cpu.map.find(t);
    if (it != c.shadow_cpu.map.end()) {
      t = it->second;
      ++c.fastconv_swapped;
    }
  }
  if (c.verbosity > 0 || orvikasr_env::value("ORVIKASR_S3GEN_FASTCONV_DEBUG") != nullptr) {
    std::fprintf(stderr, "s3gen: FASTCONV ON — baked %zu GPU + %zu CPU F16 conv kernels → F32 (%zu swapped)\n",
                 c.shadow_main.map.size(), c.shadow_cpu.map.size(), c.fastconv_swapped);
  }
}

// Copies pointers out of the map, so it has to run after the passes that replace map entries. An
// absent tensor is bound as null and does not fail the load.
void bind_tokenizer(const Map& map, S3Tokenizer& t) {
  auto get = [&](const std::string& n) { return core_gguf::try_get(map, n.c_str()); };
  t.mel_filters = get("s3.tok._mel_filters");
  t.conv1_w = get("s3.tok.encoder.conv1.weight");
  t.conv1_b = get("s3.tok.encoder.conv1.bias");
  t.conv2_w = get("s3.tok.encoder.conv2.weight");
  t.conv2_b = get("s3.tok.encoder.conv2.bias");
  t.quant_w = get("s3.tok.quant.cb.pd.weight");
  t.quant_b = get("s3.tok.quant.cb.pd.bias");
  // The position in this table is the index in blocks[k]: 2 is the query weight, which load_s3gen
  // probes, and 10 is the fsmn weight, which has no bias beside it. Reordering it changes what
  // each index means.
  static const char* kBlock[17] = {"attn_ln.weight",     "attn_ln.bias",     "attn.query.weight", "attn.query.bias",
                                   "attn.key.weight",    "attn.key.bias",    "attn.value.weight", "attn.value.bias",
                                   "attn.out.weight",    "attn.out.bias",    "attn.fsmn.weight",  "mlp_ln.weight",
                                   "mlp_ln.bias",        "mlp.0.weight",     "mlp.0.bias",        "mlp.2.weight",
                                   "mlp.2.bias"};
  for (int k = 0; k < 6; ++k) {
    for (int i = 0; i < 17; ++i) t.blocks[k][i] = get("s3.tok.enc.b." + std::to_string(k) + "." + kBlock[i]);
  }
}

// Works like bind_tokenizer: fixed name tables give each tensor its index, absent ones become
// null, and the map must already be final.
void bind_speaker_encoder(const Map& map, SpeakerEncoder& s) {
  auto get = [&](const std::string& n) { return core_gguf::try_get(map, n.c_str()); };
  static const char* kHead[12] = {"conv1.weight", "conv1.bias", "bn1.weight", "bn1.bias", "bn1.running_mean",
                                  "bn1.running_var", "conv2.weight", "conv2.bias", "bn2.weight", "bn2.bias",
                                  "bn2.running_mean", "bn2.running_var"};
  for (int i = 0; i < 12; ++i) s.head[i] = get(std::string("s3.se.head.") + kHead[i]);
  // Entries 12 to 17 belong to the shortcut branch and stay null for a block whose file has no
  // such tensors.
  static const char* kRes[18] = {"conv1.weight", "conv1.bias", "bn1.weight", "bn1.bias", "bn1.running_mean",
                                 "bn1.running_var", "conv2.weight", "conv2.bias", "bn2.weight", "bn2.bias",
                                 "bn2.running_mean", "bn2.running_var", "shortcut.0.weight", "shortcut.0.bias",
                                 "shortcut.1.weight", "shortcut.1.bias", "shortcut.1.running_mean",
                                 "shortcut.1.running_var"};
  for (int b = 0; b < 2; ++b) {
    for (int i = 0; i < 18; ++i) {
      s.layer1[b][i] = get("s3.se.head.layer1." + std::to_string(b) + "." + kRes[i]);
      s.layer2[b][i] = get("s3.se.head.layer2." + std::to_string(b) + "." + kRes[i]);
    }
  }
  static const char* kUnits[5] = {"tdnn", "transit1", "transit2", "transit3", "dense"};
  static const char* kUnit[6] = {"linear.weight", "linear.bias", "nl.bn.weight", "nl.bn.bias", "nl.bn.running_mean",
                                 "nl.bn.running_var"};
  for (int u = 0; u < 5; ++u) {
    for (int i = 0; i < 6; ++i) s.units[u][i] = get(std::string("s3.se.xv.") + kUnits[u] + "." + kUnit[i]);
  }
  static const char* kOut[4] = {"weight", "bias", "running_mean", "running_var"};
  for (int i = 0; i < 4; ++i) s.out_bn[i] = get(std::string("s3.se.xv.out_nl.bn.") + kOut[i]);
  static const char* kDense[15] = {"nonl1.bn.weight", "nonl1.bn.bias", "nonl1.bn.running_mean",
                                   "nonl1.bn.running_var", "l1.weight", "l1.bias", "nonl2.bn.weight",
                                   "nonl2.bn.bias", "nonl2.bn.running_mean", "nonl2.bn.running_var",
                                   "cam.ll.weight", "cam.l1.weight", "cam.l1.bias", "cam.l2.weight", "cam.l2.bias"};
  for (int b = 0; b < 3; ++b) {
    // The layer count comes from kDenseLayers and not from the file, so the vector has its full
    // size even when all its tensors are absent.
    s.dense[b].assign(static_cast<size_t>(kDenseLayers[b]), {});
    for (int l = 0; l < kDenseLayers[b]; ++l) {
      // File names count blocks and layers from 1, the arrays from 0: dense[0][0][4] is
      // s3.se.xv.block1.tdnnd1.l1.weight.
      const std::string p = "s3.se.xv.block" + std::to_string(b + 1) + ".tdnnd" + std::to_string(l + 1) + ".";
      for (int i = 0; i < 15; ++i) s.dense[b][static_cast<size_t>(l)][static_cast<size_t>(i)] = get(p + kDense[i]);
    }
  }
}

// The order of steps matters: placement is settled before the weights load, the passes that
// replace map entries come next, and the binders that copy pointers come last. Any false return
// abandons the load.
bool load_s3gen(chatterbox_s3gen_context& c, const char* path, bool use_gpu) {
  c.full_idft = yes(orvikasr_env::value("ORVIKASR_HIFT_FULL_IDFT"));
  const char* seed_v = orvikasr_env::value("ORVIKASR_CHATTERBOX_SEED");
  // A seed from the environment makes the noise repeatable. Otherwise one is drawn at random and
  // kept in c.seed, so the value logged later can be used to repeat a run.
  if (seed_v != nullptr && seed_v[0] != '\0') {
    c.seed = chatterbox::seed_from(seed_v);
  } else {
    std::random_device rd("/dev/urandom");
    c.seed = rd();
  }
  c.rng.seed(c.seed);

  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.node_budget = kNodes;
  int32_t threads = c.n_threads;
  if (const char* t = orvikasr_env::value("ORVIKASR_CHATTERBOX_THREADS"); t != nullptr && t[0] != '\0') {
    const int64_t v = orvikasr_env::leading_int(t);
    // The environment overrides the caller's thread count, held between 1 and 1024: "0" gives 1,
    // "8" gives 8 and "5000" gives 1024.
    threads = v < 2 ? 1 : static_cast<int32_t>(std::min<int64_t>(v, 1024));
  }
  if (!c.frame.open_backends(setup, threads, use_gpu)) return false;
  if (c.verbosity > 0) std::fprintf(stderr, "s3gen: CPU backend threads=%d\n", c.frame.n_threads);
  // True when the main backend is separate from the CPU one. It decides the split load, the CPU
  // shadow kernels and the size of the scheduler's backend list.
  const bool two = c.frame.main != c.frame.cpu.get();
  if (use_gpu && !two && c.verbosity > 0) std::fprintf(stderr, "s3gen: GPU backend unavailable, falling back to CPU\n");
  if (c.verbosity > 0) {
    std::fprintf(stderr, "s3gen: loading from %s\n", path);
    std::fflush(stderr);
  }

  // Step 5: where the flow decoder goes.
  bool unet_cpu = c.unet_cpu_default;
  const char* unet_v = orvikasr_env::value("ORVIKASR_S3GEN_UNET_CPU");
  if (yes(unet_v)) {
    unet_cpu = true;
  } else if (unet_v != nullptr && (unet_v[0] == '0' || unet_v[0] == 'N' || unet_v[0] == 'n')) {
    // An explicit no keeps the default placement and also skips the scan of the file below.
    unet_cpu = c.unet_cpu_default;
  } else if (two) {
    // Only the metadata is opened, because the tensor types must be known before the weights are
    // loaded. One quantised flow-decoder tensor is enough to settle the question.
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) return false;
    for (int64_t i = 0; i < gguf_get_n_tensors(meta.get()); ++i) {
      if (is_flow_decoder(gguf_get_tensor_name(meta.get(), i)) && ggml_is_quantized(gguf_get_tensor_type(meta.get(), i))) {
        c.quantized_cfm = true;
        break;
      }
    }
  }
  c.unet_on_gpu = two && !unet_cpu;

  // Step 6: the weights, the flow decoder kept on the CPU when it stays there.
  if (!two || !unet_cpu) {
    if (c.verbosity > 0 && two) {
      std::fprintf(stderr, "s3gen: UNet GPU-resident (GGML_PREC_F32 mul_mat); set ORVIKASR_S3GEN_UNET_CPU=1 to revert\n");
    }
    // A single load covers two cases: there is only one backend, or the flow decoder joins the
    // rest on the GPU. The split load is left for a GPU main backend with the decoder on the CPU.
    if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) return false;
  } else if (!core_gguf::load_weights_split(path, c.frame.main, c.frame.cpu.get(), not_flow_decoder, nullptr, kTag,
                                            c.frame.weights)) {
    return false;
  }
  // This goes before the shadow pass, because the F16 copies it puts in the map are themselves
  // candidates there when they are three-dimensional.
  if (c.quantized_cfm && !dequantize_flow_decoder(c)) return false;
  pack_vocoder(c);
  shadow_conv_kernels(c);
  // A reference to the live map, so the lookups below see the replaced tensors.
  const Map& map = c.frame.weights.tensors;
  if (c.verbosity > 0) {
    std::fprintf(stderr, "s3gen: loaded %zu tensors from %s\n", map.size(), path);
    std::fprintf(stderr, "s3gen: diffusion noise seed=%u\n", c.seed);
    std::fflush(stderr);
  }

  // Step 11: the upsampling kernels as [C_in, K * C_out] matrices.
  std::vector<const ggml_tensor*> ups;
  for (int i = 0; i < 3; ++i) {
    const ggml_tensor* t = core_gguf::try_get(map, ("s3.v.ups." + std::to_string(i) + ".weight").c_str());
    // A missing upsampling kernel is left out of the list without an error here.
    if (t != nullptr) ups.push_back(t);
  }
  if (!c.ups.build(ups, c.frame.main, kTag)) return false;

  bool critical = true;
  for (const char* n : {"s3.flow.input_embedding.weight", "s3.flow.encoder_proj.weight",
                        "s3.flow.spk_embed_affine_layer.weight"}) {
    // The lookup stands before "&& critical" so that it runs for each name even after an earlier
    // miss.
    critical = core_gguf::require(map, n, kTag) != nullptr && critical;
  }
  if (!critical) {
    std::fprintf(stderr, "s3gen: missing critical tensors\n");
    return false;
  }

  // The ggml scheduler expects the CPU backend last. With one backend, main is the CPU itself and
  // only the first entry is used.
  ggml_backend_t list[2] = {c.frame.main, c.frame.cpu.get()};
  c.frame.sched.reset(orvikasr::core_sched::new_sched(list, nullptr, two ? 2 : 1, kNodes, kTag, two, false));
  if (!c.frame.sched) {
    std::fprintf(stderr, "s3gen: failed to create backend scheduler\n");
    return false;
  }
  // Room for the descriptors of kNodes tensors and for a graph of that size without gradients;
  // tensor data is not stored here.
  c.frame.compute_meta.assign(ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false), 0);

  const char* gallocr = orvikasr_env::value("ORVIKASR_S3GEN_UNET_GALLOCR");
  if (yes(gallocr)) {
    // The cached path needs the decoder on the GPU; a request that cannot be met is only logged
    // and the load goes on.
    c.unet_gallocr = two && c.unet_on_gpu;
    if (c.verbosity > 0) {
      if (c.unet_gallocr) {
        std::fprintf(stderr,
                     "s3gen: §208 UNet CFM raw-gallocr cached path ENABLED (single-GPU, graph reused across Euler "
                     "steps)\n");
      } else {
        std::fprintf(stderr,
                     "s3gen: ORVIKASR_S3GEN_UNET_GALLOCR requested but unmet (GPU=%d, unet_on_gpu=%d) — using legacy "
                     "sched path\n",
                     two ? 1 : 0, c.unet_on_gpu ? 1 : 0);
      }
    }
  }

  bind_tokenizer(map, c.s3tok);
  if (c.verbosity > 1) {
    // A few tensors stand for the whole set, and the result serves the log only.
    const bool bound = c.s3tok.conv1_w != nullptr && c.s3tok.conv2_w != nullptr && c.s3tok.quant_w != nullptr &&
                       c.s3tok.blocks[0][2] != nullptr;
    std::fprintf(stderr, "s3gen: s3tok %s\n", bound ? "bound" : "tensors absent (older GGUF)");
  }
  bind_speaker_encoder(map, c.speaker);
  if (c.verbosity > 1) {
    // The size test comes before the access to dense[0][0], so that element exists when it is
    // read.
    const bool bound = c.speaker.head[0] != nullptr && c.speaker.units[0][0] != nullptr &&
                       c.speaker.units[4][0] != nullptr && c.speaker.dense[0].size() == 12 &&
                       c.speaker.dense[0][0][4] != nullptr;
    std::fprintf(stderr, "s3gen: campplus %s\n", bound ? "bound" : "tensors absent (older GGUF)");
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::chatterbox_s3gen

extern "C" {

chatterbox_s3gen_context* chatterbox_s3gen_init_from_file(const char* path, int32_t n_threads, int32_t verbosity,
                                                          int32_t use_gpu) {
  // The first callback stores the settings that load_s3gen reads, the second does the loading, and
  // the free function is handed over for releasing the context.
  return orvikasr::core_frame::init_from_file<chatterbox_s3gen_context>(
      path, "s3gen",
      [&](chatterbox_s3gen_context& c) {
        c.n_threads = orvikasr::core_frame::frame_threads(n_threads);
        c.verbosity = verbosity;
      },
      [&](chatterbox_s3gen_context& c, const char* p) {
        return orvikasr::chatterbox_s3gen::load_s3gen(c, p, use_gpu != 0);
      },
      chatterbox_s3gen_free);
}

// A null ctx is accepted, since delete ignores it.
void chatterbox_s3gen_free(chatterbox_s3gen_context* ctx) { delete ctx; }

}  // extern "C"
