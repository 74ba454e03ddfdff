/*
 * Supplies the load-time and arithmetic helpers that speech models with an audio encoder or audio
 * code streams are assembled from. At load, tables tie file names to struct members, the backends
 * are opened and weight-normalised projections are folded into plain F16 tensors. For input, PCM
 * becomes a log-mel, and its frame or sample count is turned into encoder tokens, an attention
 * mask and a prompt section. Those counts have to agree with each other, so the chunk formulas
 * change together. Nothing mutable is shared between calls: the statics are constant tables and a
 * window, built once.
 */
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

namespace orvikasr::core_audio_stream_lm {

using core_frame::TensorKind;
using core_frame::TensorRow;

namespace {
constexpr TensorKind kNamed = TensorKind::kReported;

// Converts on the CPU, then uploads through the backend call, so `dst` may live in device memory.
// The byte count comes from `values`, so `dst` must be an allocated F16 tensor with at least that
// many elements.
void set_f16(ggml_tensor* dst, const std::vector<float>& values) {
  std::vector<ggml_fp16_t> h(values.size());
  ggml_cpu_fp32_to_fp16(values.data(), h.data(), static_cast<int64_t>(values.size()));
  ggml_backend_tensor_set(dst, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}
}  // namespace

const std::vector<TensorRow<LlmLayer>>& llm_layer_table() {
  static constexpr core_llm::LayerNames kNames = {
      .attn_norm = "attn_norm.weight",
      .q = "attn.q.weight",
      .k = "attn.k.weight",
      .v = "attn.v.weight",
      .out = "attn.o.weight",
      .q_norm = "attn.q_norm.weight",
      .k_norm = "attn.k_norm.weight",
      .ffn_norm = "ffn_norm.weight",
      .gate = "ffn.gate.weight",
      .up = "ffn.up.weight",
      .down = "ffn.down.weight",
  };
  // Built on the first call and kept for the life of the process, so callers may hold the returned
  // reference.
  static const std::vector<TensorRow<LlmLayer>> rows = core_llm::layer_rows("llm.blk.%u.", kNames, kNamed);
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
  // A main backend that is a CPU backend distinct from the frame's own carries its own thread
  // setting, so the frame's count is applied to it here.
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
  // Element counts are compared rather than shapes, so magnitudes stored with extra dimensions of
  // size 1 still pass. These checks run before the first write to `dst`.
  if (ggml_nelements(g) != n_out || ggml_nelements(v) != n_out * n_in) return false;
  if (ggml_nelements(dst.w) != n_out * n_in || ggml_nelements(dst.b) != n_out) return false;
  std::vector<float> gf;
  std::vector<float> vf;
  if (!core_frame::read_floats(g, gf, tag) || !core_frame::read_floats(v, vf, tag)) return false;
  std::vector<float> w;
  if (!core_frame::weight_norm(gf, vf, n_out, w)) return false;
  // The weight is uploaded before the bias is read, so a false return from the bias step leaves
  // `dst.w` already filled; callers can't take false to mean `dst` is untouched.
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
  // Cleared first so that each early return reports zero frames along with the empty vector.
  n_frames = 0;
  if (pcm == nullptr || n_samples < 1 || n_mels < 1) return {};
  constexpr int kFft = 400;
  constexpr int kHop = 160;
  static const std::vector<float> window = [] {
    std::vector<float> w(kFft);
    for (int i = 0; i < kFft; ++i) {
      // Dividing by 400 rather than 399 makes the window periodic: it peaks at exactly 1 for i =
      // 200 and the closing zero is left out.
      w[static_cast<size_t>(i)] =
          0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(kFft)));
    }
    return w;
  }();
  const std::vector<float> fb =
      core_mel::build_slaney_fb(16000, kFft, n_mels, 0.0f, -1.0f, core_mel::FbLayout::MelsFreqs);
  core_mel::Params mp = core_mel::clamped_log10_params(kFft, kHop, n_mels);
  // Must name the same layout the bank was built with above, or the filter weights would be read
  // transposed.
  mp.fb_layout = core_mel::FbLayout::MelsFreqs;
  mp.fb_double = 0;
  // The last frame is kept here because the cut below decides, from `every_frame`, whether it
  // stays.
  mp.drop_last_frame = false;
  mp.n_threads = n_threads;
  int t = 0;
  std::vector<float> mel =
      core_mel::compute(pcm, n_samples, window.data(), kFft, fb.data(), kFft / 2 + 1, core_fft::real_dft, mp, t);
  if (mel.empty() || t < 1) return {};
  // One second, 16000 samples, gives 101 centred frames and t0 = 100, so one is cut. With fewer
  // than 160 samples t0 is 0 and the single frame survives.
  const int t0 = n_samples / kHop;
  if (!every_frame && t0 > 0 && t0 < t) {
    std::vector<float> cut(static_cast<size_t>(n_mels) * static_cast<size_t>(t0));
    for (int m = 0; m < n_mels; ++m) {
      // Bands are stored one after another, so shortening the time axis changes the stride: each
      // band is copied from offset m * t to m * t0. A plain resize would mix bands.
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
  // Every full hundred frames counts 13 tokens and the remainder is divided by 8, rounding up. For
  // v = 50 that is 49 / 8 + 0 + 1 = 7. An exact hundred has remainder 0, where -1 / 8 truncates to
  // 0 and the sum is 14; the cap, 99 / 8 + 1 = 13 for a chunk of 100, brings it back.
  const int64_t t = ((v % 100) - 1) / 8 + 13 * (v / 100) + 1;
  return std::min(cap, t);
}

int64_t encoder_tokens(int64_t n_frames, int64_t chunk) {
  if (n_frames < 1 || chunk < 1) return 0;
  int64_t n = 0;
  // The last chunk may be short: 250 frames in chunks of 100 give 13 + 13 + 7 = 33 tokens.
  for (int64_t at = 0; at < n_frames; at += chunk) n += chunk_tokens(std::min(chunk, n_frames - at), chunk);
  return n;
}

int64_t block_tokens(uint32_t n_window, uint32_t n_window_infer) {
  // Widened before doubling so a large window can't wrap in 32 bits.
  const int64_t chunk = 2 * static_cast<int64_t>(n_window);
  if (chunk < 1) return 0;
  // Whole chunks per inference window times the tokens of a full chunk: windows of 50 and 400 give
  // 4 * 13 = 52. An inference window shorter than one chunk gives 0, which block_mask treats as no
  // blocking.
  return (static_cast<int64_t>(n_window_infer) / chunk) * ((chunk - 1) / 8 + 1);
}

std::vector<float> block_mask(int64_t n_tokens, int64_t block) {
  std::vector<float> mask(static_cast<size_t>(n_tokens * n_tokens), 0.0f);
  if (block < 1) return mask;
  for (int64_t q = 0; q < n_tokens; ++q) {
    for (int64_t k = 0; k < n_tokens; ++k) {
      // Tokens see each other only when they share a block; minus infinity removes the rest once
      // added to the scores before softmax. With 5 tokens and a block of 2 the groups are 0-1, 2-3
      // and 4 alone.
      if (q / block != k / block) mask[static_cast<size_t>(q * n_tokens + k)] = -INFINITY;
    }
  }
  return mask;
}

int64_t window_frames(int64_t valid, uint32_t merge) {
  const int64_t per = static_cast<int64_t>(merge) * 160 * 2;
  // Rounds up to whole tokens of `merge` * 320 samples, with at least one token. For `merge` 4, a
  // full window of 480000 samples gives 479999 / 1280 + 1 = 375 tokens, hence 1500 frames.
  const int64_t tokens = per == 0 || valid < 1 ? 1 : (valid - 1) / per + 1;
  return 4 * tokens;
}

std::vector<int32_t> audio_section(int32_t n_audio, int32_t placeholder, uint32_t every_s, float per_second,
                                   const std::vector<int32_t>& digit) {
  std::vector<int32_t> out;
  if (n_audio < 0) n_audio = 0;
  out.reserve(static_cast<size_t>(n_audio) + 64);
  const float step_f = per_second * static_cast<float>(every_s);
  // The fraction is dropped, so markers sit at multiples of a whole step. A step of 0 disables the
  // markers, and non-finite values are caught because casting them to an integer is undefined.
  const int64_t step = std::isfinite(step_f) ? static_cast<int64_t>(step_f) : 0;
  const float z_f = per_second > 0.0f ? static_cast<float>(n_audio) / per_second : 0.0f;
  const int64_t z = std::isfinite(z_f) ? static_cast<int64_t>(z_f) : 0;
  const int64_t m = every_s;
  int64_t sum = 0;
  if (m >= 1 && step >= 1 && z >= m) {
    for (int64_t o = m; o <= z; o += m) {
      if (sum < n_audio) {
        // Placeholders still owed before this marker. With 150 placeholders, 12.5 per second and a
        // marker every 5 s, the step is 62: 62 placeholders, "5", 62 more, "10", then the tail of
        // 26.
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
  // Emits what the markers left over, or the whole run when there are none, so the output holds
  // exactly `n_audio` placeholders inserted by these runs.
  if (sum < n_audio) out.insert(out.end(), static_cast<size_t>(n_audio - sum), placeholder);
  return out;
}

AudioModelTables audio_model_tables(const std::string& prefix) {
  using K = AudioModelKeys;
  using core_keys::ints;
  AudioModelTables t;
  t.model = {
      {".enc.num_mel_bins", &K::n_mels, ints<K>(8, 1024)},
      {".enc.encoder_layers", &K::enc_layers, ints<K>(1, 1024)},
      // The sinusoid table divides by d / 2 - 1.
      {".enc.d_model", &K::d_model, ints<K>(4, 1u << 16)},
      {".enc.encoder_attention_heads", &K::enc_heads, core_keys::up_to<K>(1, &K::d_model)},
      {".enc.encoder_ffn_dim", &K::enc_ffn},
      {".enc.downsample_hidden_size", &K::stem_channels, ints<K>(1, 1u << 16)},
      {".enc.max_source_positions", &K::max_source_pos, ints<K>(1, 1u << 20)},
      {".enc.output_dim", &K::output_dim},
      {".enc.layer_norm_eps", &K::enc_eps, core_keys::floats<K>(0.0f, false, 1.0f)},
      {".adapter.hidden_size", &K::adapter_hidden},
      {".bos_token_id", &K::bos_id},
      {".eos_token_id", &K::eos_id},
      {".audio_start_id", &K::audio_start_id},
      {".audio_end_id", &K::audio_end_id},
  };
  // Rows above hold only suffixes; the family prefix is joined on here, while the decoder's rows
  // get it through llm_keys.
  for (auto& k : t.model) k.name = prefix + k.name;
  static const char* const kLlm[10] = {".llm.num_layers",   ".llm.hidden_size",
                                       ".llm.num_heads",    ".llm.num_kv_heads",
                                       ".llm.head_dim",     ".llm.intermediate_size",
                                       ".llm.vocab_size",   ".llm.max_position_embeddings",
                                       ".llm.rope_theta",   ".llm.rms_norm_eps"};
  t.llm = core_audio_llm::llm_keys(prefix, kLlm);
  return t;
}

// Fills both records without judging the values; `check` is the separate step that runs on them
// afterwards.
void AudioModelTables::read(const gguf_context* g, AudioModelKeys& m, core_audio_llm::LlmKeys& l) const {
  core_keys::read(g, model, m);
  core_keys::read(g, llm, l);
}

bool AudioModelTables::check(const AudioModelKeys& m, const core_audio_llm::LlmKeys& l, const char* tag) const {
  bool ok = core_keys::check(model, m, tag);
  // The call stands left of `&&` so it runs even after an earlier failure, letting one load
  // attempt go through all the checks. Swapping the operands would skip it.
  ok = core_keys::check(llm, l, tag) && ok;
  return core_audio_llm::whole_heads(tag, m.d_model, m.enc_heads) && ok;
}

// Slot i of both arrays receives convolution i + 1; the array references fix the length at three
// at compile time.
void bind_conv2d_stem(core_frame::Binder& b, ggml_tensor* (&w)[3], ggml_tensor* (&bias)[3]) {
  const char* names[3] = {"enc.conv1", "enc.conv2", "enc.conv3"};
  for (int i = 0; i < 3; ++i) {
    w[i] = b.req(std::string(names[i]) + ".weight");
    bias[i] = b.req(std::string(names[i]) + ".bias");
  }
}

float* log_mel_out(const float* pcm, int32_t n_samples, uint32_t n_mels, int32_t n_threads, int32_t* out_n_mels,
                   int32_t* out_n_frames) {
  if (pcm == nullptr || n_samples < 1) return nullptr;
  int32_t T = 0;
  const std::vector<float> mel = log_mel(pcm, n_samples, static_cast<int32_t>(n_mels), n_threads, T);
  if (mel.empty()) return nullptr;
  // Allocated with malloc so a C caller can release it with free; ownership passes to the caller.
  // The out counts are written only after this succeeds, so a null return leaves them unchanged.
  auto* out = static_cast<float*>(std::malloc(mel.size() * sizeof(float)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, mel.data(), mel.size() * sizeof(float));
  if (out_n_mels != nullptr) *out_n_mels = static_cast<int32_t>(n_mels);
  if (out_n_frames != nullptr) *out_n_frames = T;
  return out;
}

}  // namespace orvikasr::core_audio_stream_lm
