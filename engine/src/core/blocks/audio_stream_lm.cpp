#include "core/blocks/audio_stream_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/audio/mel.h"
#include "core/decoding/loopfix.h"
#include "core/kernels/fft.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"

#include "ggml-cpu.h"

namespace orvikasr::core_moss {

using core_frame::TensorKind;
using core_frame::TensorRow;
using core_gguf::TensorUse;

namespace {
constexpr TensorKind kNamed = TensorKind::kReported;
constexpr TensorUse kEw = TensorUse::kElementwise;

void set_f16(ggml_tensor* dst, const std::vector<float>& values) {
  std::vector<ggml_fp16_t> h(values.size());
  ggml_cpu_fp32_to_fp16(values.data(), h.data(), static_cast<int64_t>(values.size()));
  ggml_backend_tensor_set(dst, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}
}  // namespace

const std::vector<TensorRow<LlmLayer>>& llm_layer_table() {
  static const std::vector<TensorRow<LlmLayer>> rows = {
      {"llm.blk.%u.attn_norm.weight", &LlmLayer::attn_norm, kNamed, 0, kEw},
      {"llm.blk.%u.attn.q.weight", &LlmLayer::wq, kNamed},
      {"llm.blk.%u.attn.k.weight", &LlmLayer::wk, kNamed},
      {"llm.blk.%u.attn.v.weight", &LlmLayer::wv, kNamed},
      {"llm.blk.%u.attn.o.weight", &LlmLayer::wo, kNamed},
      {"llm.blk.%u.attn.q_norm.weight", &LlmLayer::q_norm, kNamed, 0, kEw},
      {"llm.blk.%u.attn.k_norm.weight", &LlmLayer::k_norm, kNamed, 0, kEw},
      {"llm.blk.%u.ffn_norm.weight", &LlmLayer::ffn_norm, kNamed, 0, kEw},
      {"llm.blk.%u.ffn.gate.weight", &LlmLayer::gate, kNamed},
      {"llm.blk.%u.ffn.up.weight", &LlmLayer::up, kNamed},
      {"llm.blk.%u.ffn.down.weight", &LlmLayer::down, kNamed},
  };
  return rows;
}

const std::vector<TensorRow<AudioStream>>& audio_stream_table() {
  static const std::vector<TensorRow<AudioStream>> rows = {
      {"moss.audio_embed.%u.weight", &AudioStream::embed, kNamed},
      {"moss.audio_head.%u.weight", &AudioStream::head, kNamed},
  };
  return rows;
}

namespace {
ggml_backend_t second_cpu_backend() { return ggml_backend_cpu_init(); }
}  // namespace

bool open_backends(core_frame::FrameCore& frame, const core_frame::FrameSetup& setup, int32_t n_threads, bool use_gpu) {
  if (!frame.open_backends(setup, n_threads, true, use_gpu ? nullptr : second_cpu_backend)) return false;
  if (frame.main != frame.cpu.get() && ggml_backend_is_cpu(frame.main)) {
    ggml_backend_cpu_set_n_threads(frame.main, frame.n_threads);
  }
  return true;
}

bool rebuild_projection(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, int64_t n_in,
                        int64_t n_out, const Projection& dst, const char* tag) {
  const ggml_tensor* g = core_gguf::try_get(map, (prefix + "wp0").c_str());
  const ggml_tensor* v = core_gguf::try_get(map, (prefix + "wp1").c_str());
  const ggml_tensor* b = core_gguf::try_get(map, (prefix + "bias").c_str());
  if (g == nullptr || v == nullptr || dst.w == nullptr || dst.b == nullptr) return false;
  if (ggml_nelements(g) != n_out || ggml_nelements(v) != n_out * n_in) return false;
  if (ggml_nelements(dst.w) != n_out * n_in || ggml_nelements(dst.b) != n_out) return false;
  std::vector<float> gf;
  std::vector<float> vf;
  if (!core_frame::read_floats(g, gf, tag) || !core_frame::read_floats(v, vf, tag)) return false;
  std::vector<float> w;
  if (!core_frame::weight_norm(gf, vf, n_out, w)) return false;
  set_f16(dst.w, w);
  std::vector<float> bias(static_cast<size_t>(n_out), 0.0f);
  if (b != nullptr) {
    std::vector<float> bf;
    if (!core_frame::read_floats(b, bf, tag)) return false;
    std::copy_n(bf.begin(), std::min(bf.size(), bias.size()), bias.begin());  // a short bias fills its own count
  }
  set_f16(dst.b, bias);
  return true;
}

// ------------------------------------------------------------------
// The recognisers' pieces.

std::vector<float> log_mel(const float* pcm, int32_t n_samples, int32_t n_mels, int32_t n_threads, int32_t& n_frames,
                           bool every_frame) {
  n_frames = 0;
  if (pcm == nullptr || n_samples < 1 || n_mels < 1) return {};
  constexpr int kFft = 400;
  constexpr int kHop = 160;
  static const std::vector<float> window = [] {
    std::vector<float> w(kFft);
    for (int i = 0; i < kFft; ++i) {
      w[static_cast<size_t>(i)] =
          0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(kFft)));
    }
    return w;
  }();
  const std::vector<float> fb =
      core_mel::build_slaney_fb(16000, kFft, n_mels, 0.0f, -1.0f, core_mel::FbLayout::MelsFreqs);
  core_mel::Params mp = core_mel::whisper_style_params(kFft, kHop, n_mels);
  mp.fb_layout = core_mel::FbLayout::MelsFreqs;
  mp.fb_double = 0;
  mp.drop_last_frame = false;
  mp.n_threads = n_threads;
  int t = 0;
  std::vector<float> mel =
      core_mel::compute(pcm, n_samples, window.data(), kFft, fb.data(), kFft / 2 + 1, core_fft::real_dft, mp, t);
  if (mel.empty() || t < 1) return {};
  const int t0 = n_samples / kHop;
  if (!every_frame && t0 > 0 && t0 < t) {
    std::vector<float> cut(static_cast<size_t>(n_mels) * static_cast<size_t>(t0));
    for (int m = 0; m < n_mels; ++m) {
      std::memcpy(&cut[static_cast<size_t>(m) * t0], &mel[static_cast<size_t>(m) * t], sizeof(float) * t0);
    }
    mel.swap(cut);
    t = t0;
  }
  n_frames = t;
  return mel;
}

int64_t chunk_tokens(int64_t v, int64_t chunk) {
  if (v < 1 || chunk < 1) return 0;
  const int64_t cap = (chunk - 1) / 8 + 1;
  const int64_t t = ((v % 100) - 1) / 8 + 13 * (v / 100) + 1;
  return std::min(cap, t);
}

int64_t encoder_tokens(int64_t n_frames, int64_t chunk) {
  if (n_frames < 1 || chunk < 1) return 0;
  int64_t n = 0;
  for (int64_t at = 0; at < n_frames; at += chunk) n += chunk_tokens(std::min(chunk, n_frames - at), chunk);
  return n;
}

int64_t block_tokens(uint32_t n_window, uint32_t n_window_infer) {
  const int64_t chunk = 2 * static_cast<int64_t>(n_window);
  if (chunk < 1) return 0;
  return (static_cast<int64_t>(n_window_infer) / chunk) * ((chunk - 1) / 8 + 1);
}

std::vector<float> block_mask(int64_t n_tokens, int64_t block) {
  std::vector<float> mask(static_cast<size_t>(n_tokens * n_tokens), 0.0f);
  if (block < 1) return mask;
  for (int64_t q = 0; q < n_tokens; ++q) {
    for (int64_t k = 0; k < n_tokens; ++k) {
      if (q / block != k / block) mask[static_cast<size_t>(q * n_tokens + k)] = -INFINITY;
    }
  }
  return mask;
}

int64_t window_frames(int64_t valid, uint32_t merge) {
  const int64_t per = static_cast<int64_t>(merge) * 160 * 2;
  const int64_t tokens = per == 0 || valid < 1 ? 1 : (valid - 1) / per + 1;
  return 4 * tokens;
}

std::vector<int32_t> audio_section(int32_t n_audio, int32_t placeholder, uint32_t every_s, float per_second,
                                   const std::vector<int32_t>& digit) {
  std::vector<int32_t> out;
  if (n_audio < 0) n_audio = 0;
  out.reserve(static_cast<size_t>(n_audio) + 64);
  const float step_f = per_second * static_cast<float>(every_s);
  const int64_t step = std::isfinite(step_f) ? static_cast<int64_t>(step_f) : 0;
  const float z_f = per_second > 0.0f ? static_cast<float>(n_audio) / per_second : 0.0f;
  const int64_t z = std::isfinite(z_f) ? static_cast<int64_t>(z_f) : 0;
  const int64_t m = every_s;
  int64_t sum = 0;
  if (m >= 1 && step >= 1 && z >= m) {
    for (int64_t o = m; o <= z; o += m) {
      if (sum < n_audio) {
        const int64_t p = (o / m) * step - sum;
        if (p > 0) {
          const int64_t k = std::min<int64_t>(p, n_audio - sum);
          out.insert(out.end(), static_cast<size_t>(k), placeholder);
          sum += k;
        }
      }
      for (char ch : std::to_string(o)) {
        const auto d = static_cast<size_t>(ch - '0');
        out.push_back(d < digit.size() ? digit[d] : ch);
      }
    }
  }
  if (sum < n_audio) out.insert(out.end(), static_cast<size_t>(n_audio - sum), placeholder);
  return out;
}

void overlay_specials(std::vector<std::string>& tokens, core_bpe::Vocab& map,
                      const std::vector<std::pair<int32_t, const char*>>& specials) {
  for (const auto& [id, text] : specials) {
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
    auto it = map.find(tokens[static_cast<size_t>(id)]);
    if (it != map.end() && it->second == id) map.erase(it);
    tokens[static_cast<size_t>(id)] = text;
    map[text] = id;
  }
}

namespace {
// The length of the special piece at `at`, 0 when there is none the map holds.
size_t special_at(const core_bpe::Vocab& map, const std::string& s, size_t at, int32_t& id) {
  if (at + 1 >= s.size() || s[at] != '<' || s[at + 1] != '|') return 0;
  const size_t end = s.find("|>", at + 2);
  if (end == std::string::npos) return 0;
  auto it = map.find(s.substr(at, end + 2 - at));
  if (it == map.end()) return 0;
  id = it->second;
  return end + 2 - at;
}
}  // namespace

std::vector<int32_t> tokenize(const core_bpe::Vocab& map, const core_bpe::Merges& merges, const std::string& text) {
  std::vector<int32_t> ids;
  size_t at = 0;
  while (at < text.size()) {
    int32_t id = 0;
    if (const size_t len = special_at(map, text, at, id); len > 0) {
      ids.push_back(id);
      at += len;
      continue;
    }
    size_t end = at + 1;
    while (end < text.size() && special_at(map, text, end, id) == 0) ++end;
    core_llm::encode_plain(map, merges, text.substr(at, end - at), ids);
    at = end;
  }
  return ids;
}

int32_t argmax_finite(const float* logits, int32_t n) {
  int32_t best = -1;
  float best_v = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float v = logits[i];
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) continue;
    if (best < 0 || v > best_v) {
      best = i;
      best_v = v;
    }
  }
  return best;
}

std::vector<int32_t> greedy(const core_llm::Model& m, const core_llm::Runner& r, core_kv_cache::Cache& kv,
                            float* logits, int32_t n_vocab, const Greedy& g) {
  std::vector<int32_t> ids;
  const int32_t budget = g.budget;
  for (int32_t step = 0; logits != nullptr;) {
    const int32_t id = argmax_finite(logits, n_vocab);
    if (id < 0) {
      std::fprintf(stderr, "%s: non-finite logits at step %d — aborting decode\n", g.tag, step);
      break;
    }
    if (g.verbosity >= g.print_level && step < g.print_steps) {
      std::fprintf(stderr, "%s: step %d argmax=%d (%.4f)\n", g.tag, step, id, static_cast<double>(logits[id]));
    }
    if (id == g.eos) break;
    ids.push_back(id);
    float* row = core_llm::embed(m, r, &id, 1);
    if (row == nullptr) break;
    std::free(logits);
    logits = core_llm::step(m, r, kv, row, 1, g.n_prompt + static_cast<int32_t>(ids.size()) - 1, &n_vocab);
    std::free(row);
    if (++step >= budget) break;
  }
  std::free(logits);
  return ids;
}

std::string ids_text(const std::vector<std::string>& vocab, const std::vector<int32_t>& ids) {
  std::string text;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    text += core_bpe::token_to_bytes(vocab[static_cast<size_t>(id)]);
  }
  return text;
}

std::string loop_fix(const std::string& text, const char* no_loopfix_switch, const char* tag, int32_t verbosity) {
  const char* off = orvikasr_env::value(no_loopfix_switch);
  if (off != nullptr && off[0] == '1') return text;
  std::string fixed = core_loopfix::remove_word_loops(text, 16);
  if (fixed != text && verbosity >= 1) {
    std::fprintf(stderr, "%s: collapsed n-gram loop(s) (%zu → %zu chars)\n", tag, text.size(), fixed.size());
  }
  return fixed;
}

bool check_llm(const core_llm::Model& m, const char* tag, uint32_t vocab_size,
               const std::vector<std::pair<const char*, int64_t>>& ids) {
  if (!core_llm::check_model(m, tag)) return false;
  const int32_t width = core_llm::n_vocab(m);
  if (vocab_size < 1 || static_cast<int64_t>(vocab_size) > width) {
    std::fprintf(stderr, "%s: vocab_size = %u does not fit the %d logits of the output projection\n", tag, vocab_size,
                 width);
    return false;
  }
  for (const auto& [key, id] : ids) {
    if (!core_llm::check_id(m, tag, key, id)) return false;
  }
  return true;
}

char* c_copy(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

bool AsrCore::open_backends(bool use_gpu, const char* force_cpu_switch) {
  if (use_gpu) main.reset(orvikasr_init_gpu_backend());
  const char* force = orvikasr_env::value(force_cpu_switch);
  if (main != nullptr && force != nullptr && force[0] == '1' && !ggml_backend_is_cpu(main.get())) main.reset();
  if (main == nullptr) main.reset(ggml_backend_cpu_init());
  if (main == nullptr) {
    std::fprintf(stderr, "%s: cannot create a compute backend\n", tag);
    return false;
  }
  if (ggml_backend_is_cpu(main.get())) {
    ggml_backend_cpu_set_n_threads(main.get(), n_threads);
  } else {
    cpu.reset(ggml_backend_cpu_init());
    if (cpu != nullptr) ggml_backend_cpu_set_n_threads(cpu.get(), n_threads);
  }
  return true;
}

bool AsrCore::encoder_flash(const char* flash_switch, const char* manual_switch, bool say_vulkan) const {
  const char* name = main != nullptr ? ggml_backend_name(main.get()) : nullptr;
  const bool vulkan = name != nullptr && std::strncmp(name, "Vulkan", 6) == 0;
  if (switch_on(flash_switch)) return true;
  if (!switch_on(manual_switch) && !vulkan) return true;
  if (vulkan && say_vulkan) {
    std::fprintf(stderr,
                 "%s: Vulkan backend detected — encoder using manual soft_max_ext attention (flash_attn_ext segfaults "
                 "on Vulkan, issue #215; set %s=1 to override)\n",
                 tag, flash_switch);
  }
  return false;
}

bool AsrCore::make_sched(size_t graph_nodes) {
  ggml_backend_t backends[2] = {main.get(), cpu.get()};
  sched.reset(ggml_backend_sched_new(backends, nullptr, cpu != nullptr ? 2 : 1, graph_nodes, false, false));
  if (sched == nullptr) {
    std::fprintf(stderr, "%s: cannot create the backend scheduler\n", tag);
    return false;
  }
  meta.resize(ggml_tensor_overhead() * graph_nodes + ggml_graph_overhead_custom(graph_nodes, false));
  return true;
}

core_llm::Model AsrCore::model() const {
  core_llm::Model m;
  m.token_embd = embd;
  m.output_norm = final_norm;
  m.output = output;
  m.layers = layers.data();
  m.n_layers = layers.size();
  m.shape = shape;
  return m;
}

core_llm::Runner AsrCore::runner() {
  core_llm::Runner r;
  r.sched = sched.get();
  r.meta = &meta;
  r.tag = tag;
  r.audit = tag;
  return r;
}

bool AsrCore::kv_reserve(int32_t max_ctx) {
  if (max_ctx < 1) return false;
  if (kv.k != nullptr && kv.max_ctx >= max_ctx) {
    ggml_backend_buffer_clear(kv.buf.get(), 0);
    kv.n_past = 0;
    return true;
  }
  core_kv_cache::free(kv);
  if (!core_kv_cache::init(kv, tag, main.get(), cpu.get(), shape.head_dim, max_ctx, shape.n_kv_heads,
                           static_cast<int>(layers.size()))) {
    std::fprintf(stderr, "%s: kv alloc failed for max_ctx=%d\n", tag, max_ctx);
    core_kv_cache::free(kv);
    return false;
  }
  return true;
}

ggml_context_ptr AsrCore::graph_context() {
  ggml_init_params ip{};
  ip.mem_size = meta.size();
  ip.mem_buffer = meta.data();
  ip.no_alloc = true;
  return ggml_context_ptr(ggml_init(ip));
}

bool AsrCore::compute(ggml_cgraph* gf, const std::function<void()>& set_inputs, const char* what) {
  ggml_backend_sched_reset(sched.get());
  if (!ggml_backend_sched_alloc_graph(sched.get(), gf)) {
    std::fprintf(stderr, "%s: %s alloc failed\n", tag, what);
    return false;
  }
  set_inputs();
  if (ggml_backend_sched_graph_compute(sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: %s compute failed\n", tag, what);
    return false;
  }
  return true;
}

bool switch_on(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && v[0] == '1';
}

bool need(ggml_tensor* t, std::initializer_list<int64_t> ne, core_gguf::TensorUse use, const char* tag) {
  if (t == nullptr) return false;
  return core_gguf::check_tensor_shape(t, ne, tag) && core_gguf::check_tensor_type(t, use, tag);
}

ggml_tensor* gated_mlp(ggml_context* g, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down, ggml_tensor* x) {
  return ggml_mul_mat(g, down, ggml_mul(g, ggml_silu(g, ggml_mul_mat(g, gate, x)), ggml_mul_mat(g, up, x)));
}

ggml_tensor** llm_layer_slot(core_llm::Layer& l, int i) {
  ggml_tensor** slots[11] = {&l.attn_norm, &l.q,        &l.k,    &l.v,  &l.out, &l.q_norm,
                             &l.k_norm,    &l.ffn_norm, &l.gate, &l.up, &l.down};
  return slots[i];
}

float* copy_floats_out(ggml_tensor* t, size_t n) {
  auto* out = static_cast<float*>(std::malloc(std::max<size_t>(1, n) * sizeof(float)));
  if (out != nullptr) ggml_backend_tensor_get(t, out, 0, n * sizeof(float));
  return out;
}

}  // namespace orvikasr::core_moss
