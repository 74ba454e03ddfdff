// Internal records of the Whisper-family recogniser: the loaded model, the
// vocabulary, the recognition state with its KV caches and schedulers, the
// static tables, and the helpers the family's source files share. Only the
// family's own files and its tests include this header.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "families/whisper/whisper.h"
#include "families/whisper/whisper_decode.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace orvikasr {

namespace whisper_detail {

// --- Log ----------------------------------------------------------------
enum LogLevel { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// --- Reader helpers ------------------------------------------------------
// Reads exactly `n` bytes; false on a short read.
bool read_exact(whisper_model_reader* r, void* out, size_t n);
template <typename T>
bool read_value(whisper_model_reader* r, T& v) {
  return read_exact(r, &v, sizeof v);
}
// A length field of a record: refused when negative, above `max`, or above
// the bytes left in the source.
bool length_ok(whisper_model_reader* r, int32_t length, int32_t max);

// A reader over a file (owns the FILE*).
whisper_model_reader file_reader(const char* path);

// A context read from the file at `path`: "<tag>: loading <what> from
// '<path>'", then `load` with the file's reader, which from then on owns it.
// Null for a null path, and after "<tag>: <failed> '<path>'" when the file
// cannot be opened.
template <class Ctx, class Load>
Ctx* load_from_path(const char* path, const char* tag, const char* what, const char* failed, Load&& load) {
  if (path == nullptr) return nullptr;
  log(kInfo, "%s: loading %s from '%s'\n", tag, what, path);
  whisper_model_reader r = file_reader(path);
  if (r.context == nullptr) {
    log(kError, "%s: %s '%s'\n", tag, failed, path);
    return nullptr;
  }
  return load(r);
}

// --- Static tables -------------------------------------------------------
struct LanguageRow {
  int32_t id;
  const char* name;
};
const std::map<std::string, LanguageRow>& language_table();
const std::vector<std::string>& non_speech_symbols();
const std::vector<whisper_alignment_head>* alignment_head_preset(int32_t preset);  // null: none
const float* hann_window();                                                        // 400 values
const float* sin_table();
const float* cos_table();
constexpr int kFftSize = 400;
constexpr int kFftBins = kFftSize / 2 + 1;  // bins of a real frame's spectrum
constexpr int kHop = 160;
constexpr int kSampleRate = 16000;

// Buffer-type candidates of weights: (device, buffer type), in order.
using BuftList = std::vector<std::pair<ggml_backend_dev_t, ggml_backend_buffer_type_t>>;
BuftList weight_buffer_types(const whisper_context_params& params);
bool gpu_backend_name_matches(const std::string& device_name, const std::string& preferred);
// A buffer type for a tensor consumed by `op`; throws std::runtime_error when
// none fits.
ggml_backend_buffer_type_t select_weight_buft(const BuftList& list, ggml_tensor* w, ggml_op op, int64_t probe_ne1);

// --- Model ----------------------------------------------------------------
struct Dims {
  int32_t n_vocab = 51864;
  int32_t n_audio_ctx = 1500;
  int32_t n_audio_state = 384;
  int32_t n_audio_head = 6;
  int32_t n_audio_layer = 4;
  int32_t n_text_ctx = 448;
  int32_t n_text_state = 384;
  int32_t n_text_head = 6;
  int32_t n_text_layer = 4;
  int32_t n_mels = 80;
  int32_t ftype = 1;
  float layer_norm_eps = 1e-5f;
};

struct Filterbank {
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> data;
};

struct EncoderLayer {
  ggml_tensor *attn_ln_w, *attn_ln_b, *attn_out_w, *attn_out_b, *q_w, *q_b, *k_w, *v_w, *v_b;
  ggml_tensor *mlp_ln_w, *mlp_ln_b, *mlp0_w, *mlp0_b, *mlp2_w, *mlp2_b;
  // q_w, k_w and v_w joined (their biases with zeros for the keys'), where
  // the weights are in plain host memory; null otherwise.
  ggml_tensor* qkv_w = nullptr;
  ggml_tensor* qkv_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor *attn_ln_w, *attn_ln_b, *attn_out_w, *attn_out_b, *q_w, *q_b, *k_w, *v_w, *v_b;
  ggml_tensor *cross_ln_w, *cross_ln_b, *cross_out_w, *cross_out_b, *cross_q_w, *cross_q_b, *cross_k_w, *cross_v_w,
      *cross_v_b;
  ggml_tensor *mlp_ln_w, *mlp_ln_b, *mlp0_w, *mlp0_b, *mlp2_w, *mlp2_b;
};

enum class ModelType { kUnknown, kTiny, kBase, kSmall, kMedium, kLarge };

struct Model {
  ModelType type = ModelType::kUnknown;
  Dims hparams;
  Filterbank filters;
  ggml_tensor *e_pe = nullptr, *e_conv1_w = nullptr, *e_conv1_b = nullptr, *e_conv2_w = nullptr, *e_conv2_b = nullptr,
              *e_ln_w = nullptr, *e_ln_b = nullptr;
  ggml_tensor *d_pe = nullptr, *d_te = nullptr, *d_ln_w = nullptr, *d_ln_b = nullptr;
  std::vector<EncoderLayer> layers_encoder;
  std::vector<DecoderLayer> layers_decoder;
  // The weight contexts and the buffers that back their tensors; the buffers
  // are declared last so that they go first.
  std::vector<ggml_context_ptr> ctxs;
  std::vector<ggml_backend_buffer_ptr> buffers;
  // The encoder's joined projections (join_encoder_projections), and every
  // decoder layer's cross-attention keys and values joined (their products
  // all read the encoder's output): [state, layers x state] each, the
  // values' biases joined beside them.
  ggml_tensor* cross_k_all = nullptr;
  ggml_tensor* cross_v_all = nullptr;
  ggml_tensor* cross_v_all_b = nullptr;
  ggml_context_ptr joined_ctx;
  ggml_backend_buffer_ptr joined_buf;
  int n_loaded = 0;
  std::map<std::string, ggml_tensor*> tensors;
};

struct Vocab {
  int32_t n_vocab = 51864;
  std::map<std::string, int32_t> token_to_id;
  std::map<int32_t, std::string> id_to_token;
  int32_t token_eot = 50256;
  int32_t token_sot = 50257;
  int32_t token_translate = 50357;
  int32_t token_transcribe = 50358;
  int32_t token_solm = 50359;
  int32_t token_prev = 50360;
  int32_t token_nosp = 50361;
  int32_t token_not = 50362;
  int32_t token_beg = 50363;
  bool multilingual = false;
  int32_t n_languages = 0;
  int32_t tiron_first_speaker_token = 0;
  int32_t tiron_speaker_count = 0;
  bool tiron_available = false;
};

// Reads tensor records until the end of the source into the matching
// tensors of `tensors` (shape, size and type checked; a short read fails),
// counting them in `n_loaded`; false after a message with `tag`. No record
// at all is a warning; some but not all is an error.
bool read_tensor_records(whisper_model_reader* loader, const std::map<std::string, ggml_tensor*>& tensors,
                         const char* tag, int& n_loaded);

// Loads the model part of the context; false after its messages.
bool model_load(whisper_model_reader* loader, whisper_context& ctx);
void model_release(Model& model);
// Joins each encoder layer's query, key and value weights (and biases) into
// one product's, and the decoder layers' cross-attention keys and values
// into one product's each, where they are in plain host memory and the
// model is at most 768 wide, replacing what an earlier call joined; the
// load calls it once its weights are read (a test that writes weights after
// the load calls it again).
void join_encoder_projections(Model& model);

// --- State ----------------------------------------------------------------
struct KvCell {
  int32_t pos = -1;
  std::set<int32_t> seq_id;
};

struct KvCache {
  uint32_t head = 0;
  uint32_t size = 0;
  uint32_t n = 0;
  std::vector<KvCell> cells;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buffer;  // after ctx: released before it
};

struct Spectrogram {
  int32_t n_len = 0;      // frames including the 30 s of padding
  int32_t n_len_org = 0;  // frames of the real audio
  int32_t n_mel = 0;
  std::vector<float> data;
};

struct Batch {
  int32_t n_tokens = 0;
  std::vector<int32_t> token;
  std::vector<int32_t> pos;
  std::vector<int32_t> n_seq_id;
  std::vector<std::vector<int32_t>> seq_id;
  std::vector<int8_t> logits;
};

struct Sched {
  ggml_backend_sched_ptr sched;
  std::vector<uint8_t> meta;
};

// A decoder lane of the window decoding.
struct Decoder {
  std::vector<int32_t> tokens;
  DecodedSequence sequence;
  GrammarState grammar;
  int32_t batch_index = 0;
  int32_t window_advance = 3000;  // centiseconds
  bool failed = false, completed = false, has_timestamp = false;
  std::vector<float> probs, logits, logprobs;
  std::vector<std::pair<double, int32_t>> logits_id;  // ranked log-probabilities
  std::mt19937 rng;
};

}  // namespace whisper_detail

}  // namespace orvikasr

struct whisper_state {
  // The compute backends, declared first so that they are released last:
  // the caches, buffers and schedulers below are all built on them.
  std::vector<ggml_backend_ptr> backends;

  int64_t t_mel_us = 0, t_encode_us = 0, t_decode_us = 0, t_batchd_us = 0, t_prompt_us = 0;
  int32_t n_encode = 0, n_decode = 0, n_batchd = 0, n_prompt = 0;

  orvikasr::whisper_detail::KvCache kv_self, kv_cross, kv_pad;
  int32_t kv_self_decoders = 1;
  orvikasr::whisper_detail::Spectrogram mel;
  orvikasr::whisper_detail::Batch batch;
  orvikasr::whisper_detail::Decoder decoders[8];

  orvikasr::whisper_detail::Sched sched_conv, sched_encode, sched_cross, sched_decode;

  ggml_tensor* embd_conv = nullptr;
  ggml_tensor* embd_enc = nullptr;
  // Where the convolution and encoder outputs live between passes (f32,
  // n_audio_ctx x width each), in a buffer of their own.
  ggml_tensor* conv_store = nullptr;
  ggml_tensor* enc_store = nullptr;
  ggml_context_ptr io_ctx;
  ggml_backend_buffer_ptr io_buffer;
  std::vector<float> inp_mel, inp_mask;
  std::vector<float> logits;
  size_t logits_last_at = 0;  // where in `logits` the last token's row of the last pass starts

  std::vector<ggml_tensor*> aheads_masks;
  ggml_context_ptr aheads_ctx;
  ggml_backend_buffer_ptr aheads_buffer;
  ggml_tensor* aheads_cross_QKs = nullptr;
  std::vector<float> aheads_cross_QKs_data;

  int32_t audio_ctx_override = 0;
  whisper_vad_context* vad_context = nullptr;
  std::vector<int64_t> vad_time_map;  // pairs {processed, source}
  bool has_vad_time_map = false;

  // Results of the last full run.
  std::vector<orvikasr::whisper_detail::ResultSegment> result_segments;
  int32_t lang_id = 0;
  std::vector<whisper_token> prompt_past;  // carried earlier text
  std::vector<whisper_token> prompt_init;  // the kept initial prompt
  std::vector<float> signal_energy;
  int64_t ts_time_base = 0, ts_last_time = 0;
  int32_t ts_last_id = 0;
  float no_speech_prob = 0.0f;
  int32_t n_sample = 0, n_fail_p = 0, n_fail_h = 0;
  int64_t t_sample_us = 0;
  // The suppression pattern of the run and the tokens it matches.
  std::string regex_pattern;
  bool regex_ready = false;
  std::vector<int32_t> regex_ids;
  // Downloaded alignment-head scores: tokens x positions x heads.
  int64_t aheads_ne[3] = {0, 0, 0};
  bool aheads_saved = false;
};

struct whisper_context {
  int64_t t_load_us = 0;
  int64_t t_start_us = 0;
  ggml_type wtype = GGML_TYPE_F16;
  ggml_type itype = GGML_TYPE_F16;  // cache type
  whisper_context_params params{};
  orvikasr::whisper_detail::Model model;
  orvikasr::whisper_detail::Vocab vocab;
  whisper_state* state = nullptr;
  std::string path_model;
};

namespace orvikasr {

namespace whisper_detail {

// A 1-D convolution computed in f32 (im2col in f32; a 16-bit kernel is
// widened in the graph): kernel [K, Cin, Cout], x [L, Cin]; result [OL, Cout].
ggml_tensor* conv1d_f32(ggml_context* c, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad);

// The element type of the state's attention caches (self, cross and the
// encoder's padded K/V). With flash attention on the CPU they are F32: ggml's
// CPU kernel takes its queries in the keys' type and sums the values in the
// values' type, so over F16 caches a cross-attention step would add 1500
// weighted values in half precision (word probabilities off by percents);
// over F32 it sums in single precision, at twice the caches' memory. On a
// GPU they stay `itype` (F16) and the kernel accumulates in F32 as asked.
ggml_type cache_type(const whisper_context& ctx, const whisper_state& state);

// The threads the open's warm-up of the encoder runs on: as many as a call
// is likely to ask for (the machine's, up to 8); a call on as many or fewer
// reuses them with their scratch rows sized.
int encoder_warm_threads();
// Runs `graph` on `sched` with `n_threads` CPU threads, or as many of them
// as the rest of the machine leaves (never fewer than `floor`:
// core_threads::for_compute); false on failure. A decoding pass (`floor`
// core_threads::kDecodeFloor) that the machine caps goes through
// compute_busy on all n_threads instead.
bool compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads, int floor);
// Runs the allocated `graph` through the busy pass (core_busy::Pool) of
// the scheduler's CPU backend on n_threads of its threads (made by the
// open's warm_busy, or here for a call asking for more); resets the
// scheduler. Only where core_busy::takes(sched).
bool compute_busy(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads);
// The open's warm-up of that busy pass over the allocated `graph` (its
// inputs then undefined): its n_threads threads start and each computes
// the graph once (core_busy::Pool::ready).
void warm_busy(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads);
void release_cpu_threadpool(ggml_backend_t backend);
std::vector<ggml_backend_ptr> backend_init(const whisper_context_params& params);

// Encoder length of the current run.
int32_t n_audio_ctx_of(const whisper_context& ctx, const whisper_state& state);

ggml_cgraph* build_conv_graph(whisper_context& ctx, whisper_state& state);
// `max_layers` >= 0 builds only that many layers (the warm-up's graphs).
ggml_cgraph* build_encoder_graph(whisper_context& ctx, whisper_state& state, int max_layers = -1);
ggml_cgraph* build_cross_graph(whisper_context& ctx, whisper_state& state, int max_layers = -1);
ggml_cgraph* build_decoder_graph(whisper_context& ctx, whisper_state& state, const Batch& batch, bool save_alignment,
                                 bool worst_case);

// A pass with an abort callback asks it once the pass is done; true from the
// callback fails the pass, as a failed computation would.
struct AbortCheck {
  whisper_abort_callback callback = nullptr;
  void* data = nullptr;
  bool aborted() const { return callback != nullptr && callback(data); }
};
bool run_encoder(whisper_context& ctx, whisper_state& state, int mel_offset, int n_threads, AbortCheck abort = {});
bool run_decoder(whisper_context& ctx, whisper_state& state, const Batch& batch, int n_threads, bool save_alignment,
                 AbortCheck abort = {});
// Recreates the self-attention cache with n_cells cells; false on failure.
bool kv_self_init(whisper_context& ctx, whisper_state& state, int32_t n_cells);
bool kv_cache_find_slot(KvCache& cache, const Batch& batch);
void kv_cache_remove_from(KvCache& cache, int32_t seq_id, int32_t p0);
std::vector<int32_t> alignment_heads_of_layer(const whisper_context_params& params, int il, int n_text_layer,
                                              int n_text_head);

// The log-mel spectrogram of the samples: fills `out` (band-major).
void pcm_to_mel(const Filterbank& filters, const float* samples, int n_samples, int n_threads, Spectrogram& out);

// The VAD context's detector (internal view for the pre-pass).
struct VadSegment {
  int64_t start, end;  // centiseconds
};

// Test hook: the detector's window computation fails from window `index` on
// of every following detection (a negative index: never).
void set_vad_compute_failure_for_tests(int index);

}  // namespace whisper_detail

}  // namespace orvikasr
