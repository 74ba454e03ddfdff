// Transducer pieces shared by the RNN-T / TDT recognisers: host float copies
// of an LSTM prediction network and a joint network, one prediction step,
// the encoder projection, the joint, greedy decoding with a per-frame symbol
// cap, and the same prediction step and joint as small cached ggml graphs
// (`rnnt_step_graph_cache`, core_buffers.h).
//
// Matrix-vector products go through the system BLAS unless
// ORVIKASR_PARAKEET_FORCE_SCALAR, ORVIKASR_NEMOTRON_FORCE_SCALAR or
// ORVIKASR_GIGAAM_FORCE_SCALAR (or a bare form) is present, which selects
// plain loops; the choice is made once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/decoding/decode_state.h"
#include "ggml-backend.h"

struct ggml_tensor;

namespace orvikasr::core_transducer {

// The tensors of the prediction and joint networks (layer 1 may be absent).
struct pred_weights {
  ggml_tensor* embed = nullptr;
  ggml_tensor* lstm[2][4] = {};  // per layer: w_ih, w_hh, b_ih, b_hh
};
struct joint_weights {
  ggml_tensor* enc_w = nullptr;
  ggml_tensor* enc_b = nullptr;
  ggml_tensor* pred_w = nullptr;
  ggml_tensor* pred_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

struct pred_cache {
  std::vector<float> embed;
  std::vector<float> w_ih0, w_hh0, b_ih0, b_hh0;
  std::vector<float> w_ih1, w_hh1, b_ih1, b_hh1;
  int32_t hidden = 0;
  int64_t rows = 0;  // embedding rows
  bool built = false;
};

struct joint_cache {
  std::vector<float> enc_w, enc_b, pred_w, pred_b, out_w, out_b;
  int32_t joint_hidden = 0;
  int32_t d_model = 0;
  int32_t pred_hidden = 0;
  int32_t vocab_total = 0;
  bool built = false;
};

struct pred_state {
  std::vector<float> h0, c0, h1, c1;
  void reset(int32_t H);
};

bool force_scalar();
namespace detail {
// Test hook: 1 forces the plain loops, 0 the BLAS products, -1 re-reads the switch.
void set_force_scalar_for_tests(int v);
}  // namespace detail
// y += W x (W rows x cols, row-major).
void matvec_add(const float* W, const float* x, float* y, int32_t rows, int32_t cols);

void build_pred_cache(pred_cache& c, const pred_weights& w, int32_t hidden);
void build_joint_cache(joint_cache& c, const joint_weights& w, int32_t joint_hidden, int32_t d_model,
                       int32_t pred_hidden);

void lstm_cell(const float* x, const float* w_ih, const float* b_ih, const float* w_hh, const float* b_hh,
               const float* h_prev, float* c, float* h_out, int32_t n_in, int32_t H);
// A token outside the embedding table steps with a zero input.
void pred_step(const pred_cache& c, int32_t token, pred_state& s, std::vector<float>& pred_out);
void joint_enc_project(const joint_cache& c, const float* frame, std::vector<float>& enc_proj);
void joint_forward(const joint_cache& c, const float* enc_proj, const std::vector<float>& pred_out,
                   std::vector<float>& logits);
// T rows of joint_hidden: enc_b + frames (row stride D) x enc_w^T.
std::vector<float> project_frames(const joint_cache& c, const float* frames, int32_t T, int32_t D);

// The same projection as one graph on `backend` (joint.enc weight and bias
// of the joint weights); false, with `out` untouched, when the graph cannot
// be made, allocated or computed.
bool project_frames_backend(ggml_backend_t backend, const joint_weights& w, const float* frames, int32_t T, int32_t D,
                            std::vector<float>& out);

// First maximum of v[0 .. n-1].
int32_t argmax(const float* v, int32_t n);
// True when a decoder can trust v[0 .. n-1]: no NaN, no +infinity, and at
// least one value above -infinity (which masks a token). Any other row has
// no candidate (the model's numbers broke down): the greedy loops stop there
// and say so through `stop_on_non_finite`.
bool finite_row(const float* v, int32_t n);
// Writes "<tag>: non-finite logits at frame <t>: decoding stopped" once.
void stop_on_non_finite(const char* tag, int32_t t);
// The softmax share of `tok` among v[0 .. n-1] (double sum; 0 when not positive).
float token_prob(const float* v, int32_t n, int32_t tok);

// One greedy RNN-T pass: at each frame, `joint(t)` gives the logits of the
// current prediction state; a blank moves on, a token (emitted through
// `emit(token, frame, logits)`) steps the prediction network through
// `step(token)`; after `max_symbols` tokens at one frame the frame moves on.
// A row of logits that is not finite ends the pass with a message.
// Argmax over ids 0 .. blank.
void greedy_rnnt(int32_t T, int32_t blank, int32_t max_symbols, const std::function<const float*(int32_t t)>& joint,
                 const std::function<void(int32_t tok, int32_t t, const float* logits)>& emit,
                 const std::function<void(int32_t tok)>& step);

// The same over the first `n_classes` logits (a blank below the last class).
void greedy_rnnt_over(int32_t T, int32_t blank, int32_t n_classes, int32_t max_symbols,
                      const std::function<const float*(int32_t t)>& joint,
                      const std::function<void(int32_t tok, int32_t t, const float* logits)>& emit,
                      const std::function<void(int32_t tok)>& step);

// Greedy RNN-T with the joint's output layer over batches of up to 32
// frames: the prediction network starts from `blank`; after a token the same
// frame is evaluated again with the new prediction, and after `max_symbols`
// tokens on one frame the search moves past it. Host kernels only (BLAS or
// the plain loops); makes the decisions of `greedy_rnnt_over` over all
// joint outputs.
struct batched_emit {
  int32_t token = 0;
  int32_t frame = 0;
  float prob = 0.0f;
};
void greedy_rnnt_batched(const pred_cache& pc, const joint_cache& jc, const float* frames, int32_t T, int32_t D,
                         int32_t blank, int32_t max_symbols, const std::function<void(const batched_emit&)>& emit);

// The length of the longest prefix of s within n bytes that ends on a UTF-8
// character boundary.
size_t utf8_fit(const std::string& s, size_t n);
// s into dst[cap] (NUL included), cut at a character boundary.
void copy_utf8(char* dst, size_t cap, const std::string& s);

// The step graphs. `build_step_graphs` records the sizes and builds both
// cached graphs on `backend`; false (cache emptied) when an allocation fails.
bool build_step_graphs(rnnt_step_graph_cache& cache, ggml_backend_t backend, const pred_weights& pw,
                       const joint_weights& jw, int32_t H, int32_t J);
void pred_step_graph(rnnt_step_graph_cache& cache, int32_t token, pred_state& s, std::vector<float>& pred_out);
void joint_graph(rnnt_step_graph_cache& cache, const float* enc_proj, const std::vector<float>& pred_out,
                 std::vector<float>& logits);
// The per-step mode: a fresh graph on the scheduler for each call; false
// when the graph cannot be allocated or computed (outputs untouched).
bool pred_step_sched(ggml_backend_sched_t sched, const pred_weights& pw, int32_t H, int32_t token, pred_state& s,
                     std::vector<float>& pred_out);
bool joint_sched(ggml_backend_sched_t sched, const joint_weights& jw, int32_t H, int32_t J, const float* enc_proj,
                 const std::vector<float>& pred_out, std::vector<float>& logits);

}  // namespace orvikasr::core_transducer
