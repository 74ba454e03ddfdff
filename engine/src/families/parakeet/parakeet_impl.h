// The Parakeet context and the family's internal C++ interface: encoder,
// decoders, hot words, results and the long-form orchestration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "core/blocks/transducer.h"
#include "core/decoding/decode_state.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "families/parakeet/parakeet.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct ggml_cgraph;

namespace orvikasr {

struct hotword_node {
  std::map<int32_t, int32_t> children;
  int32_t fail = 0;
  float weight = 0.0f;
};

// What an encoder graph was built for.
struct parakeet_graph_key {
  int32_t t_mel = -1;
  int32_t left = 0;
  int32_t right = 0;
  int32_t global = 0;
  bool windowed = false;
  bool tiled = false;
  int32_t tile = 0;
  int32_t block = 0;
  bool manual = false;
  bool operator==(const parakeet_graph_key& o) const = default;
};

using decoded_token = fc_decoded_token;

}  // namespace orvikasr

struct parakeet_context {
  parakeet_context_params params{};
  int32_t n_threads = 4;

  uint32_t sample_rate = 16000, n_mels = 128, n_fft = 512, win_length = 400, hop_length = 160;
  uint32_t d_model = 1024, n_layers = 24, n_heads = 8, head_dim = 128, ff_dim = 4096;
  uint32_t subsampling_factor = 8, subsampling_channels = 256, conv_kernel = 9;
  bool xscaling = true;
  uint32_t pred_hidden = 640, pred_layers = 2, joint_hidden = 640, vocab_size = 8192, blank_id = 8192;
  uint32_t n_tdt_durations = 5, frame_dur_cs = 8;
  int32_t att_context_left = -1, att_context_right = -1;
  uint32_t global_tokens = 0;
  bool has_ctc = false;
  uint32_t ctc_vocab_size = 0;
  int32_t durations[5] = {0, 1, 2, 3, 4};

  std::vector<std::string> vocab;
  std::map<std::string, int32_t> piece_ids;

  // Released in reverse order: scheduler, prepared weights, file weights,
  // then the backends.
  ggml_backend_ptr cpu_backend_own;
  ggml_backend_ptr backend_own;  // null when the CPU backend serves as main backend
  ggml_backend_t backend = nullptr;
  ggml_backend_t cpu_backend = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::fc_prepared prepared;
  ggml_backend_sched_ptr sched;

  std::vector<float> fb;      // n_mels x (n_fft/2 + 1)
  std::vector<float> window;  // win_length
  orvikasr::fc_subsampler pre;
  std::vector<orvikasr::fc_layer> layers;
  orvikasr::core_transducer::pred_weights pred_w;
  orvikasr::core_transducer::joint_weights joint_w;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
  bool use_ctc = false;

  std::vector<uint8_t> graph_meta;
  struct {
    ggml_cgraph* graph = nullptr;
    orvikasr::parakeet_graph_key key;
    std::vector<uint8_t> meta;
  } encoder_graph_cache;
  orvikasr::fc_call_buffers encoder_calls;  // the encoder's output and position table

  orvikasr::core_transducer::pred_cache pred_c;
  orvikasr::core_transducer::joint_cache joint_c;

  float temperature = 0.0f;
  uint64_t seed = 0;
  std::vector<orvikasr::hotword_node> hotword_nodes = std::vector<orvikasr::hotword_node>(1);
  float hotword_boost = 2.0f;
  int32_t beam_size = 1;
  bool beam_expansion = false;
  int32_t expansion_steps = 2;
  float expansion_margin = 2.3f;
  int32_t expansion_extra = 2;
};

namespace orvikasr {

// The bench switch ORVIKASR_PARAKEET_BENCH (read once per process) and the
// stage timer it governs: one "parakeet_bench" line per stage when it is on.
bool parakeet_bench();
struct parakeet_stage : core_stage_timer::Timer {
  explicit parakeet_stage(const char* stage) : Timer(parakeet_bench, "parakeet_bench", stage) {}
};

// Encoder (front end, graph, run).
std::vector<float> parakeet_compute_mel(parakeet_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_mel);
// The encoder frames (t_enc of d_model floats), empty on failure. They live
// in the session (ctx->encoder_calls) until its next encoding.
const std::vector<float>& parakeet_run_encoder(parakeet_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                                               int32_t& t_enc);
// The two together, each step timed under the bench switch: the encoder
// frames of `n_samples` samples (t_enc of d_model floats, the session's
// until its next encoding), empty when either step fails.
const std::vector<float>& parakeet_encode_pcm(parakeet_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_enc);
bool parakeet_ensure_sched(parakeet_context* ctx);
// Creates the scheduler and makes its compute buffer for an encoding of
// 30 s (allocated, written, the weights' pages read), so that the first
// call runs as fast as the ones after it; false when it cannot be allocated.
bool parakeet_warm_encoder(parakeet_context* ctx);
// Available physical memory in MiB, or -1 when it cannot be measured.
double parakeet_available_mib();
fc_layer_params parakeet_layer_params(const parakeet_context* ctx);

// Hot words.
std::vector<hotword_node> build_hotword_automaton(const std::vector<std::string>& words,
                                                  const std::function<std::vector<int32_t>(const std::string&)>& tok,
                                                  float default_weight);
std::vector<int32_t> hotword_tokenize(const std::vector<std::string>& vocab, const std::string& word);
void hotword_bias_logits(const std::vector<hotword_node>& nodes, float boost, int32_t state, float* logits,
                         int32_t max_id);
int32_t hotword_advance(const std::vector<hotword_node>& nodes, int32_t state, int32_t token);

// Decoders.
std::vector<decoded_token> decode_ctc(parakeet_context* ctx, const float* frames, int32_t T, int32_t D);
std::vector<decoded_token> decode_rnnt_greedy(parakeet_context* ctx, const float* frames, int32_t T, int32_t D);
std::vector<decoded_token> decode_tdt_greedy(parakeet_context* ctx, const float* frames, int32_t T, int32_t D);
std::vector<decoded_token> decode_tdt_greedy_batch(parakeet_context* ctx, const float* frames, int32_t T);
std::vector<decoded_token> rnnt_beam_decode(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                            int32_t beam);
std::vector<decoded_token> tdt_beam_decode(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                           int32_t beam);
std::vector<decoded_token> rnnt_expansion_beam_decode(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                                      int32_t beam, int32_t steps, int32_t extra, float margin);
std::vector<decoded_token> tdt_expansion_beam_decode(parakeet_context* ctx, const float* frames, int32_t T, int32_t D,
                                                     int32_t beam, int32_t steps, int32_t extra, float margin);

// The per-decode step functions (CPU or graphs, chosen once per decode).
class parakeet_stepper {
 public:
  explicit parakeet_stepper(parakeet_context* ctx);
  ~parakeet_stepper();
  parakeet_stepper(const parakeet_stepper&) = delete;
  parakeet_stepper& operator=(const parakeet_stepper&) = delete;
  bool graphs() const { return graphs_; }
  bool cached() const { return cached_; }
  void pred(int32_t token, core_transducer::pred_state& s, std::vector<float>& out);
  void joint(const float* enc_proj, const std::vector<float>& pred_out, std::vector<float>& logits);
  rnnt_step_graph_cache& cache() { return cache_; }

 private:
  parakeet_context* ctx_;
  bool graphs_ = false;
  bool cached_ = false;
  rnnt_step_graph_cache cache_;
};
// Builds the CPU caches, checks them once and reports the decoder's warnings.
void parakeet_prepare_decoder(parakeet_context* ctx);
// Whether this decode runs its steps as graphs (the choice of the step path).
bool parakeet_step_graphs_wanted(const parakeet_context* ctx);

// Results.
parakeet_result* parakeet_build_result(const parakeet_context* ctx, const std::vector<decoded_token>& toks,
                                       int64_t t_offset_cs);
std::string token_piece_text(const parakeet_context* ctx, int32_t id);

// Long form.
struct segment_word {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  float p = 0.0f;
};
struct segment_token {
  std::string text;
  int32_t id = 0;
  int64_t t0 = 0;
  int64_t t1 = 0;
  float p = 0.0f;
};
struct parakeet_segment {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::vector<segment_word> words;
  std::vector<segment_token> tokens;
};
struct parakeet_orchestrate_opts {
  bool chunk_output = false;
  int32_t chunk_seconds = 0;
  float overlap_seconds = 2.0f;
  bool quiet = false;
  bool chunk_set = false;
  std::function<void(int32_t done, int32_t total)> progress;
};
enum parakeet_route : int32_t {
  route_chunk_segmented = 0,
  route_longform = 1,
  route_single_pass = 2,
  route_streamed = 3
};
struct route_plan {
  int32_t route = route_single_pass;
  int32_t threshold_s = 0;
  int32_t window_s = 90;
  int32_t stream_chunk_s = 0;
  int32_t stream_overlap_s = 2;
};
struct longform_window {
  int32_t enc_start = 0;
  int32_t enc_end = 0;
  int32_t cut = 0;
  int64_t enc_start_cs = 0;
  int64_t keep_from_cs = 0;
  int64_t keep_to_cs = 0;
};

route_plan parakeet_choose_route(parakeet_context* ctx, int32_t n_samples, bool bounded,
                                 const parakeet_orchestrate_opts& opts);
std::vector<longform_window> parakeet_longform_plan(const float* pcm, int32_t n, int64_t offset_cs, int32_t window_s);
// Whether the long-form route overlaps encoding and decoding (after the
// rule that a decoder on the main backend never shares it with the worker).
bool parakeet_pipeline_enabled(const parakeet_context* ctx, size_t n_windows);
std::vector<parakeet_segment> parakeet_transcribe_segments(parakeet_context* ctx, const float* pcm, int32_t n_samples,
                                                           int64_t offset_cs, bool bounded,
                                                           const parakeet_orchestrate_opts& opts);
int32_t parakeet_gap_fill(parakeet_context* ctx, const float* pcm, int32_t n, int64_t offset_cs,
                          std::vector<parakeet_segment>& segments, bool quiet);
parakeet_segment segment_from_result(const parakeet_result* r, int64_t offset_cs);

}  // namespace orvikasr
