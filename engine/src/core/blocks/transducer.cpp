/*
 * Runs the prediction and joint networks of a transducer speech decoder and the greedy search over
 * them. The same arithmetic exists in two forms: on host floats copied once into caches, through
 * BLAS or a plain scalar loop, and as small ggml graphs, either built once and kept or built for
 * each call on a scheduler. A decoding loop projects the encoder frames, adds the prediction
 * output in the joint, takes the best class, and steps the prediction network only when a token is
 * emitted. The recurrent state lives in a pred_state on the host and passes through each step, so
 * the caches must be filled before the functions that read them.
 */
#include "core/blocks/transducer.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/files/host_weights.h"
#include "core/kernels/gemm.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace orvikasr::core_transducer {

namespace {

// Negative means undecided: the next force_scalar call reads the environment and stores 0 or 1
// here.
std::atomic<int> tr_g_scalar{-1};

float tr_sigm(float v) { return 1.0f / (1.0f + std::exp(-v)); }

std::vector<float> tr_floats(const ggml_tensor* t) { return core_host_weights::tensor_floats(t); }

// y = b, then y += W x.
void tr_affine(const std::vector<float>& W, const std::vector<float>& b, const float* x, float* y, int32_t rows,
               int32_t cols) {
  // The start value matters because matvec_add accumulates into y rather than overwriting it.
  if (!b.empty()) {
    std::copy(b.begin(), b.begin() + std::min<size_t>(b.size(), static_cast<size_t>(rows)), y);
  } else {
    std::fill(y, y + rows, 0.0f);
  }
  // With fewer than rows x cols weights the product is skipped and y keeps the bias alone. The
  // count is taken in 64 bits so that large sizes do not overflow.
  if (static_cast<int64_t>(W.size()) >= static_cast<int64_t>(rows) * cols) matvec_add(W.data(), x, y, rows, cols);
}

// The new state after one cell, both as 1-D tensors of H values.
struct tr_lstm_nodes {
  ggml_tensor* h;
  ggml_tensor* c;
};

// One LSTM step as ggml nodes. The four weights come as input matrix, recurrent matrix, input
// bias, recurrent bias, the order build_pred_cache also relies on. Both products yield 4 x H
// values that are summed before being split into gates.
tr_lstm_nodes tr_lstm_cell_graph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const w[4], ggml_tensor* h,
                                 ggml_tensor* c, int32_t H) {
  // The products come out in F32, so a bias stored in another type is converted before it is
  // added.
  auto bias = [&](ggml_tensor* b) { return b->type == GGML_TYPE_F32 ? b : ggml_cast(ctx, b, GGML_TYPE_F32); };
  ggml_tensor* gi = ggml_add(ctx, ggml_mul_mat(ctx, w[0], x), ggml_reshape_2d(ctx, bias(w[2]), 4 * H, 1));
  ggml_tensor* gh = ggml_add(ctx, ggml_mul_mat(ctx, w[1], h), ggml_reshape_2d(ctx, bias(w[3]), 4 * H, 1));
  ggml_tensor* g = ggml_add(ctx, gi, gh);
  // The gates lie one after another in g: input, forget, candidate, output. With H = 640, part(2)
  // starts at byte 2 x 640 x 4 = 5120. lstm_cell reads the same order.
  auto part = [&](int k) { return ggml_view_1d(ctx, g, H, static_cast<size_t>(k) * H * sizeof(float)); };
  ggml_tensor* ig = ggml_sigmoid(ctx, part(0));
  ggml_tensor* fg = ggml_sigmoid(ctx, part(1));
  ggml_tensor* cg = ggml_tanh(ctx, part(2));
  ggml_tensor* og = ggml_sigmoid(ctx, part(3));
  ggml_tensor* cn = ggml_add(ctx, ggml_mul(ctx, fg, ggml_reshape_1d(ctx, c, H)), ggml_mul(ctx, ig, cg));
  ggml_tensor* hn = ggml_mul(ctx, og, ggml_tanh(ctx, cn));
  return {hn, cn};
}

// A prediction step ready to be allocated. The context owns every tensor the raw pointers name, so
// it has to live as long as they are used.
struct tr_pred_graph {
  ggml_context_ptr ctx;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token = nullptr;
  // State slots in the order h0, c0, h1, c1, for `in` and `out` alike; the last two stay null with
  // a single layer, and the copy helpers skip null slots.
  ggml_tensor* in[4] = {};
  ggml_tensor* out[4] = {};
  bool two = false;
};

// Builds the graph without giving it memory: the caller allocates it, then sets the inputs,
// computes and reads the outputs. Returns false only when the context cannot be made.
bool tr_make_pred_graph(tr_pred_graph& g, const pred_weights& pw, int32_t H) {
  // The context holds metadata only (no_alloc). Two layers with every bias cast take 54 tensors:
  // 23 per cell, 5 inputs, the row lookup and 2 reshapes. That fits the 64 reserved; adding nodes
  // to the cell means checking this number again.
  ggml_init_params ip{ggml_graph_overhead() + 64 * ggml_tensor_overhead(), nullptr, true};
  g.ctx.reset(ggml_init(ip));
  if (!g.ctx) return false;
  ggml_context* ctx = g.ctx.get();
  g.token = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_set_input(g.token);
  // The presence of the second layer's input matrix alone decides the depth.
  g.two = pw.lstm[1][0] != nullptr;
  // The second layer's state inputs exist only with a second layer (an
  // input no node reads would get no buffer).
  for (int i = 0; i < (g.two ? 4 : 2); ++i) {
    g.in[i] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, 1);
    ggml_set_input(g.in[i]);
  }
  ggml_tensor* x = ggml_get_rows(ctx, pw.embed, g.token);  // [H, 1] F32
  x = ggml_reshape_2d(ctx, x, H, 1);
  tr_lstm_nodes l0 = tr_lstm_cell_graph(ctx, x, pw.lstm[0], g.in[0], g.in[1], H);
  g.out[0] = l0.h;
  g.out[1] = l0.c;
  if (g.two) {
    tr_lstm_nodes l1 = tr_lstm_cell_graph(ctx, ggml_reshape_2d(ctx, l0.h, H, 1), pw.lstm[1], g.in[2], g.in[3], H);
    g.out[2] = l1.h;
    g.out[3] = l1.c;
  }
  g.graph = ggml_new_graph(ctx);
  for (ggml_tensor* o : g.out) {
    if (o == nullptr) continue;
    // Marked as an output so that the allocator does not hand its memory to a later node before it
    // is read back. The first layer's h needs this too, as it is both a result and the second
    // layer's input.
    ggml_set_output(o);
    ggml_build_forward_expand(g.graph, o);
  }
  return true;
}

// The joint for one frame. `enc` takes a frame already projected to the joint width, so the
// encoder projection is not part of this graph.
struct tr_joint_graph_parts {
  ggml_context_ptr ctx;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* enc = nullptr;
  ggml_tensor* pred = nullptr;
  ggml_tensor* logits = nullptr;
};

// Computes out_w x relu(pred_w x pred + pred_b + enc) + out_b, the arithmetic of joint_forward.
// Only metadata is made here, as for the prediction graph.
bool tr_make_joint_graph(tr_joint_graph_parts& g, const joint_weights& jw, int32_t H, int32_t J) {
  ggml_init_params ip{ggml_graph_overhead() + 32 * ggml_tensor_overhead(), nullptr, true};
  g.ctx.reset(ggml_init(ip));
  if (!g.ctx) return false;
  ggml_context* ctx = g.ctx.get();
  g.enc = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, J, 1);
  g.pred = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, 1);
  ggml_set_input(g.enc);
  ggml_set_input(g.pred);
  auto bias = [&](ggml_tensor* b) { return b->type == GGML_TYPE_F32 ? b : ggml_cast(ctx, b, GGML_TYPE_F32); };
  ggml_tensor* h = ggml_add(ctx, ggml_mul_mat(ctx, jw.pred_w, g.pred), ggml_reshape_2d(ctx, bias(jw.pred_b), J, 1));
  h = ggml_relu(ctx, ggml_add(ctx, h, g.enc));
  // The class count is read from the output matrix, so the logits follow the weights and not a
  // separate setting.
  const int64_t n_out = jw.out_w->ne[1];
  g.logits = ggml_add(ctx, ggml_mul_mat(ctx, jw.out_w, h), ggml_reshape_2d(ctx, bias(jw.out_b), n_out, 1));
  ggml_set_output(g.logits);
  g.graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(g.graph, g.logits);
  return true;
}

// Needs an allocated graph. Each state vector is brought to H values first, new ones zero, because
// the copies below read exactly H floats from each.
void tr_set_pred_inputs(ggml_tensor* token, ggml_tensor* const in[4], int32_t tok, pred_state& s, int32_t H) {
  for (std::vector<float>* v : {&s.h0, &s.c0, &s.h1, &s.c1}) v->resize(static_cast<size_t>(H), 0.0f);
  ggml_backend_tensor_set(token, &tok, 0, sizeof(int32_t));
  const std::vector<float>* src[4] = {&s.h0, &s.c0, &s.h1, &s.c1};
  for (int i = 0; i < 4; ++i) {
    if (in[i] != nullptr) ggml_backend_tensor_set(in[i], src[i]->data(), 0, static_cast<size_t>(H) * sizeof(float));
  }
}

// Overwrites the state in place and relies on tr_set_pred_inputs having sized the vectors to H.
// The prediction output is the h of the topmost layer.
void tr_get_pred_outputs(ggml_tensor* const out[4], pred_state& s, std::vector<float>& pred_out, int32_t H) {
  std::vector<float>* dst[4] = {&s.h0, &s.c0, &s.h1, &s.c1};
  for (int i = 0; i < 4; ++i) {
    if (out[i] != nullptr) ggml_backend_tensor_get(out[i], dst[i]->data(), 0, static_cast<size_t>(H) * sizeof(float));
  }
  pred_out = out[2] != nullptr ? s.h1 : s.h0;
}

// Returns the token when it indexes a row of the embedding table, otherwise -1.
int32_t tr_clamp_token(const pred_weights& pw, int32_t tok) { return tok >= 0 && tok < pw.embed->ne[1] ? tok : -1; }

}  // namespace

// Drops any earlier state for zeros; a negative H gives empty vectors.
void pred_state::reset(int32_t H) {
  for (std::vector<float>* v : {&h0, &c0, &h1, &c1}) v->assign(static_cast<size_t>(std::max(H, 0)), 0.0f);
}

namespace detail {
// Overrides the cached choice: 0 selects BLAS, 1 the scalar loop, and a negative value makes the
// next force_scalar call consult the environment again.
void set_force_scalar_for_tests(int v) { tr_g_scalar.store(v, std::memory_order_relaxed); }
}  // namespace detail

// The environment is consulted once and the answer kept, so a variable changed later has no
// effect. Relaxed ordering is enough because the integer carries the whole decision and guards no
// other data.
bool force_scalar() {
  int v = tr_g_scalar.load(std::memory_order_relaxed);
  if (v < 0) {
    bool on = false;
    // The loop runs through all families even after a match, so every old-style name in use gets
    // its deprecation notice. The canonical name wins when both are set, and then no notice is
    // given for that family.
    for (const char* family : {"PARAKEET", "NEMOTRON", "GIGAAM"}) {
      const std::string canonical = std::string("ORVIKASR_") + family + "_FORCE_SCALAR";
      const std::string legacy = std::string(family) + "_FORCE_SCALAR";
      if (orvikasr_env::value(canonical.c_str()) != nullptr) {
        on = true;
      } else if (orvikasr_env::value(legacy.c_str()) != nullptr) {
        orvikasr_env::warn_deprecated(legacy.c_str(), canonical.c_str());
        on = true;
      }
    }
    v = on ? 1 : 0;
    tr_g_scalar.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

// y += W x with W stored row by row. BLAS gets a factor of 1 for y, so whatever the caller put
// there, usually a bias, is kept.
void matvec_add(const float* W, const float* x, float* y, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  if (!force_scalar()) {
    core_gemm::blas_on_calling_thread();
    cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, W, cols, x, 1, 1.0f, y, 1);
    return;
  }
  for (int32_t r = 0; r < rows; ++r) {
    const float* w = W + static_cast<int64_t>(r) * cols;
    float acc = 0.0f;
    // One accumulator in index order with a single rounding per term, which keeps the result
    // independent of how a BLAS library groups its sums.
    for (int32_t k = 0; k < cols; ++k) acc = std::fma(w[k], x[k], acc);
    y[r] += acc;
  }
}

// Copies the weights to host floats once; later calls return at once even if given other weights
// or another width.
void build_pred_cache(pred_cache& c, const pred_weights& w, int32_t hidden) {
  if (c.built) return;
  c.embed = tr_floats(w.embed);
  c.rows = w.embed != nullptr ? w.embed->ne[1] : 0;
  // Listed in the order of the lstm weight slots: the two matrices, then the two biases. An empty
  // w_ih1 is what tells pred_step that there is one layer.
  std::vector<float>* dst[2][4] = {{&c.w_ih0, &c.w_hh0, &c.b_ih0, &c.b_hh0}, {&c.w_ih1, &c.w_hh1, &c.b_ih1, &c.b_hh1}};
  for (int l = 0; l < 2; ++l) {
    for (int k = 0; k < 4; ++k) *dst[l][k] = tr_floats(w.lstm[l][k]);
  }
  c.hidden = hidden;
  c.built = true;
}

void build_joint_cache(joint_cache& c, const joint_weights& w, int32_t joint_hidden, int32_t d_model,
                       int32_t pred_hidden) {
  if (c.built) return;
  c.enc_w = tr_floats(w.enc_w);
  c.enc_b = tr_floats(w.enc_b);
  c.pred_w = tr_floats(w.pred_w);
  c.pred_b = tr_floats(w.pred_b);
  c.out_w = tr_floats(w.out_w);
  c.out_b = tr_floats(w.out_b);
  c.joint_hidden = joint_hidden;
  c.d_model = d_model;
  c.pred_hidden = pred_hidden;
  // The output bias has one value per class, so its length sets the size of every logits row made
  // from this cache.
  c.vocab_total = static_cast<int32_t>(c.out_b.size());
  c.built = true;
}

// c is updated in place and h_out receives the new hidden state. Both biases must hold 4 x H
// values, as they are read without a length check.
void lstm_cell(const float* x, const float* w_ih, const float* b_ih, const float* w_hh, const float* b_hh,
               const float* h_prev, float* c, float* h_out, int32_t n_in, int32_t H) {
  if (H <= 0) return;
  std::vector<float> g(static_cast<size_t>(4) * H);
  for (int32_t i = 0; i < 4 * H; ++i) g[i] = b_ih[i] + b_hh[i];
  matvec_add(w_ih, x, g.data(), 4 * H, n_in);
  matvec_add(w_hh, h_prev, g.data(), 4 * H, H);
  for (int32_t j = 0; j < H; ++j) {
    // Unit j takes its four gate values H apart: with H = 640, unit 5 reads g[5], g[645], g[1285]
    // and g[1925].
    const float i = tr_sigm(g[j]);
    const float f = tr_sigm(g[H + j]);
    const float gg = std::tanh(g[2 * H + j]);
    const float o = tr_sigm(g[3 * H + j]);
    c[j] = f * c[j] + i * gg;
    h_out[j] = o * std::tanh(c[j]);
  }
}

// Advances the state by one token and returns the top layer's h in pred_out. With no hidden width,
// pred_out is empty and the state is left alone.
void pred_step(const pred_cache& c, int32_t token, pred_state& s, std::vector<float>& pred_out) {
  const int32_t H = c.hidden;
  pred_out.assign(static_cast<size_t>(std::max(H, 0)), 0.0f);
  if (H <= 0) return;
  for (std::vector<float>* v : {&s.h0, &s.c0, &s.h1, &s.c1}) v->resize(static_cast<size_t>(H), 0.0f);
  std::vector<float> x(static_cast<size_t>(H), 0.0f);
  // A token without a complete embedding row is fed as a zero vector. For token 3 and H = 640 the
  // row is values 1920 to 2559, so the table must hold at least 2560.
  if (token >= 0 && token < c.rows && static_cast<int64_t>(c.embed.size()) >= (token + 1) * static_cast<int64_t>(H)) {
    std::copy_n(c.embed.begin() + static_cast<int64_t>(token) * H, H, x.begin());
  }
  std::vector<float> h(static_cast<size_t>(H));
  lstm_cell(x.data(), c.w_ih0.data(), c.b_ih0.data(), c.w_hh0.data(), c.b_hh0.data(), s.h0.data(), s.c0.data(),
            h.data(), H, H);
  // Stored before the second layer runs, because that layer takes the new h0 as its input; h can
  // then be reused for its result.
  s.h0 = h;
  if (!c.w_ih1.empty()) {
    lstm_cell(s.h0.data(), c.w_ih1.data(), c.b_ih1.data(), c.w_hh1.data(), c.b_hh1.data(), s.h1.data(), s.c1.data(),
              h.data(), H, H);
    s.h1 = h;
    pred_out = s.h1;
  } else {
    pred_out = s.h0;
  }
}

void joint_enc_project(const joint_cache& c, const float* frame, std::vector<float>& enc_proj) {
  enc_proj.resize(static_cast<size_t>(std::max(c.joint_hidden, 0)));
  tr_affine(c.enc_w, c.enc_b, frame, enc_proj.data(), c.joint_hidden, c.d_model);
}

// enc_proj must hold joint_hidden values, as made by joint_enc_project or one row of
// project_frames.
void joint_forward(const joint_cache& c, const float* enc_proj, const std::vector<float>& pred_out,
                   std::vector<float>& logits) {
  const int32_t J = c.joint_hidden;
  std::vector<float> hidden(static_cast<size_t>(std::max(J, 0)));
  tr_affine(c.pred_w, c.pred_b, pred_out.data(), hidden.data(), J, c.pred_hidden);
  for (int32_t k = 0; k < J; ++k) {
    const float v = hidden[k] + enc_proj[k];
    hidden[k] = v > 0.0f ? v : 0.0f;  // NaN gives 0
  }
  logits.resize(static_cast<size_t>(std::max(c.vocab_total, 0)));
  tr_affine(c.out_w, c.out_b, hidden.data(), logits.data(), c.vocab_total, J);
}

// Projects all frames at once into T rows of joint_hidden values, so that frame t starts at t x J.
// The rows begin as copies of the bias, and both products below add to them.
std::vector<float> project_frames(const joint_cache& c, const float* frames, int32_t T, int32_t D) {
  const int32_t J = c.joint_hidden;
  std::vector<float> out(static_cast<size_t>(std::max(T, 0)) * std::max(J, 0));
  for (int32_t t = 0; t < T; ++t) {
    for (int32_t j = 0; j < J && j < static_cast<int32_t>(c.enc_b.size()); ++j)
      out[static_cast<size_t>(t) * J + j] = c.enc_b[j];
  }
  // Without enough weights for a J x D matrix the rows keep the bias alone, as tr_affine does for
  // one frame.
  if (T <= 0 || J <= 0 || static_cast<int64_t>(c.enc_w.size()) < static_cast<int64_t>(J) * D) return out;
  if (force_scalar()) {
    for (int32_t t = 0; t < T; ++t)
      matvec_add(c.enc_w.data(), frames + static_cast<int64_t>(t) * D, out.data() + static_cast<int64_t>(t) * J, J, D);
    return out;
  }
  core_gemm::blas_on_calling_thread();
  // Frames [T, D] times the transpose of enc_w [J, D] gives [T, J]; the final factor of 1 keeps
  // the bias already in `out`.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, J, D, 1.0f, frames, D, c.enc_w.data(), D, 1.0f, out.data(),
              J);
  return out;
}

// The same projection on a ggml backend. The result is [J, T] in ggml order, which is frame after
// frame in memory, the layout project_frames returns. `out` changes only after a successful
// computation, so a caller that gets false still has its old contents.
bool project_frames_backend(ggml_backend_t backend, const joint_weights& w, const float* frames, int32_t T, int32_t D,
                            std::vector<float>& out) {
  if (backend == nullptr || w.enc_w == nullptr || w.enc_b == nullptr || frames == nullptr || T <= 0 || D <= 0) {
    return false;
  }
  ggml_init_params ip{ggml_graph_overhead() + 16 * ggml_tensor_overhead(), nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  if (!ctx) return false;
  ggml_tensor* in = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, D, T);
  ggml_set_input(in);
  ggml_tensor* b = w.enc_b->type == GGML_TYPE_F32 ? w.enc_b : ggml_cast(ctx.get(), w.enc_b, GGML_TYPE_F32);
  ggml_tensor* y =
      ggml_add(ctx.get(), ggml_mul_mat(ctx.get(), w.enc_w, in), ggml_reshape_1d(ctx.get(), b, w.enc_w->ne[1]));
  ggml_set_output(y);
  ggml_cgraph* g = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(g, y);
  ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  if (!alloc || !ggml_gallocr_alloc_graph(alloc.get(), g)) return false;
  ggml_backend_tensor_set(in, frames, 0, static_cast<size_t>(T) * D * sizeof(float));
  if (ggml_backend_graph_compute(backend, g) != GGML_STATUS_SUCCESS) return false;
  out.resize(static_cast<size_t>(ggml_nelements(y)));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  return true;
}

// The first of equal maxima wins. Comparisons with NaN are false, so a NaN in the first place
// would stay the best; the decoding loops therefore test the row with finite_row first.
int32_t argmax(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

// Negative infinity is accepted as a ruled-out class, provided at least one class is finite:
// {-inf, 2, -inf} passes, while a row of only -inf, or one with NaN or +inf, fails.
bool finite_row(const float* v, int32_t n) {
  bool candidate = false;
  for (int32_t i = 0; i < n; ++i) {
    if (std::isnan(v[i]) || v[i] == std::numeric_limits<float>::infinity()) return false;
    candidate = candidate || std::isfinite(v[i]);
  }
  return candidate;
}

void stop_on_non_finite(const char* tag, int32_t t) {
  std::fprintf(stderr, "%s: non-finite logits at frame %d: decoding stopped\n", tag, t);
}

// Softmax of one class, as 1 / sum(exp(v[j] - v[tok])). For {2, 0} and class 0 the sum is 1 +
// 0.135, giving about 0.88. When tok is the row's maximum no exponent is above zero, so the terms
// cannot overflow.
float token_prob(const float* v, int32_t n, int32_t tok) {
  double sum = 0.0;
  for (int32_t j = 0; j < n; ++j) sum += std::exp(static_cast<double>(v[j] - v[tok]));
  return sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
}

void greedy_rnnt(int32_t T, int32_t blank, int32_t max_symbols, const std::function<const float*(int32_t t)>& joint,
                 const std::function<void(int32_t tok, int32_t t, const float* logits)>& emit,
                 const std::function<void(int32_t tok)>& step) {
  // Counts the classes as blank + 1, so blank is the last class considered.
  greedy_rnnt_over(T, blank, blank + 1, max_symbols, joint, emit, step);
}

// `joint` is asked again after each `step`, since a token changes the prediction while the frame
// stays. A blank moves to the next frame without a step, leaving the prediction as it was.
void greedy_rnnt_over(int32_t T, int32_t blank, int32_t n_classes, int32_t max_symbols,
                      const std::function<const float*(int32_t t)>& joint,
                      const std::function<void(int32_t tok, int32_t t, const float* logits)>& emit,
                      const std::function<void(int32_t tok)>& step) {
  if (max_symbols < 1) max_symbols = 1;
  int32_t t = 0;
  while (t < T) {
    int32_t symbols = 0;
    for (;;) {
      const float* logits = joint(t);
      if (!finite_row(logits, n_classes)) {
        stop_on_non_finite("transducer", t);
        return;
      }
      const int32_t a = argmax(logits, n_classes);
      if (a == blank) {
        ++t;
        break;
      }
      // Emitted before the step, so the callback sees the logits that chose the token before
      // `step` can change what they were computed from.
      emit(a, t, logits);
      step(a);
      // The cap bounds the tokens per frame and guarantees progress when blank never wins; with
      // max_symbols = 1 each token also ends its frame.
      if (++symbols >= max_symbols) {
        ++t;
        break;
      }
    }
  }
}

// Greedy search that scores up to 32 frames with one prediction. Blanks do not change the
// prediction, so the rows up to the first token are exactly what a frame-by-frame search would
// need; the rows after it are dropped and scored again with the new prediction.
void greedy_rnnt_batched(const pred_cache& pc, const joint_cache& jc, const float* frames, int32_t T, int32_t D,
                         int32_t blank, int32_t max_symbols, const std::function<void(const batched_emit&)>& emit) {
  const int32_t J = jc.joint_hidden;
  const int32_t V = jc.vocab_total;
  if (T <= 0 || J <= 0 || V <= 0) return;
  if (max_symbols < 1) max_symbols = 1;
  pred_state s;
  s.reset(pc.hidden);
  std::vector<float> p;
  // The search starts from a zero state that has been fed blank, which gives the first joint its
  // prediction output.
  pred_step(pc, blank, s, p);
  const std::vector<float> enc = project_frames(jc, frames, T, D);
  constexpr int32_t kBatch = 32;
  std::vector<float> q(static_cast<size_t>(J));
  std::vector<float> hidden(static_cast<size_t>(kBatch) * J);
  std::vector<float> logits(static_cast<size_t>(kBatch) * V);
  const bool weights = static_cast<int64_t>(jc.out_w.size()) >= static_cast<int64_t>(V) * J &&
                       static_cast<int64_t>(jc.out_b.size()) >= V;
  if (!weights) return;
  int32_t d = 0;
  int32_t run_frame = -1;  // the frame of the tokens counted in `run`
  int32_t run = 0;
  while (d < T) {
    // The prediction side is the same for the whole batch, so it is projected once and added to
    // each frame.
    tr_affine(jc.pred_w, jc.pred_b, p.data(), q.data(), J, jc.pred_hidden);
    const int32_t n = std::min(kBatch, T - d);
    for (int32_t r = 0; r < n; ++r) {
      const float* e = enc.data() + static_cast<size_t>(d + r) * J;
      float* h = hidden.data() + static_cast<size_t>(r) * J;
      for (int32_t k = 0; k < J; ++k) {
        const float v = e[k] + q[k];
        h[k] = v > 0.0f ? v : 0.0f;
      }
      // Each logits row starts as the output bias because both products below accumulate.
      std::copy_n(jc.out_b.begin(), V, logits.begin() + static_cast<size_t>(r) * V);
    }
    if (force_scalar()) {
      for (int32_t r = 0; r < n; ++r) {
        matvec_add(jc.out_w.data(), hidden.data() + static_cast<size_t>(r) * J,
                   logits.data() + static_cast<size_t>(r) * V, V, J);
      }
    } else {
      core_gemm::blas_on_calling_thread();
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, V, J, 1.0f, hidden.data(), J, jc.out_w.data(), J, 1.0f,
                  logits.data(), V);
    }
    // Holds if every row turns out blank: the whole batch is consumed and the prediction is kept.
    int32_t next = d + n;
    for (int32_t r = 0; r < n; ++r) {
      const int32_t frame = d + r;
      if (frame == run_frame && run >= max_symbols) continue;  // this frame has had its share
      const float* row = logits.data() + static_cast<size_t>(r) * V;
      // Tested only as rows are reached, so a bad row behind a token does not stop decoding until
      // it is scored again with the new prediction.
      if (!finite_row(row, V)) {
        stop_on_non_finite("transducer", frame);
        return;
      }
      const int32_t tok = argmax(row, V);
      if (tok == blank) continue;
      batched_emit e;
      e.token = tok;
      e.frame = frame;
      e.prob = token_prob(row, V, tok);
      emit(e);
      pred_step(pc, tok, s, p);
      // A token on a new frame restarts the count, so the cap applies per frame even when a batch
      // begins again at the same frame.
      if (frame != run_frame) {
        run_frame = frame;
        run = 0;
      }
      ++run;
      // The same frame again with the new prediction, unless it is full.
      next = run >= max_symbols ? frame + 1 : frame;
      break;
    }
    d = next;
  }
}

// The longest prefix of at most n bytes that does not split a character. For bytes 61 C3 A9 and n
// = 2, the byte at the cut is a continuation, so the cut steps back to 1 and the two-byte
// character is left out whole.
size_t utf8_fit(const std::string& s, size_t n) {
  if (n >= s.size()) return s.size();
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// One byte of cap is kept for the terminator. With cap 0 nothing is written, not even that.
void copy_utf8(char* dst, size_t cap, const std::string& s) {
  if (cap == 0) return;
  const size_t n = utf8_fit(s, cap - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

// Builds and allocates both graphs once, so that later steps only copy inputs, compute and read.
// The backend is kept as a plain handle and must outlive the cache's use.
bool build_step_graphs(rnnt_step_graph_cache& cache, ggml_backend_t backend, const pred_weights& pw,
                       const joint_weights& jw, int32_t H, int32_t J) {
  cache.backend = backend;
  cache.pred_hidden = H;
  cache.joint_hidden = J;
  cache.n_out = jw.out_w != nullptr ? static_cast<int32_t>(jw.out_w->ne[1]) : 0;
  tr_pred_graph pg;
  if (!tr_make_pred_graph(pg, pw, H)) return false;
  cache.two_layers = pg.two;
  ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  if (!alloc || !ggml_gallocr_alloc_graph(alloc.get(), pg.graph)) return false;
  tr_joint_graph_parts jg;
  if (!tr_make_joint_graph(jg, jw, H, J)) return false;
  ggml_gallocr_ptr jalloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  if (!jalloc || !ggml_gallocr_alloc_graph(jalloc.get(), jg.graph)) return false;
  // The graph handles are handed over only after both graphs have been allocated. Moving the
  // contexts and allocators into the cache keeps the tensors and their buffers alive past this
  // function, and the tensor addresses do not change.
  cache.in_token = pg.token;
  for (int i = 0; i < 4; ++i) {
    cache.in_state[i] = pg.in[i];
    cache.out_state[i] = pg.out[i];
  }
  cache.first.graph = pg.graph;
  cache.first.alloc = std::move(alloc);
  cache.first.ctx = std::move(pg.ctx);
  cache.in_enc = jg.enc;
  cache.in_pred = jg.pred;
  cache.out_logits = jg.logits;
  cache.second.graph = jg.graph;
  cache.second.alloc = std::move(jalloc);
  cache.second.ctx = std::move(jg.ctx);
  return true;
}

// The token must index an embedding row. The state makes a round trip through the host on each
// call, so one cache can serve several states in turn.
void pred_step_graph(rnnt_step_graph_cache& cache, int32_t token, pred_state& s, std::vector<float>& pred_out) {
  const int32_t H = cache.pred_hidden;
  tr_set_pred_inputs(cache.in_token, cache.in_state, token, s, H);
  ggml_backend_graph_compute(cache.backend, cache.first.graph);
  tr_get_pred_outputs(cache.out_state, s, pred_out, H);
}

// enc_proj must hold joint_hidden values and pred_out pred_hidden values, since the copies take
// their lengths from the cache.
void joint_graph(rnnt_step_graph_cache& cache, const float* enc_proj, const std::vector<float>& pred_out,
                 std::vector<float>& logits) {
  ggml_backend_tensor_set(cache.in_enc, enc_proj, 0, static_cast<size_t>(cache.joint_hidden) * sizeof(float));
  ggml_backend_tensor_set(cache.in_pred, pred_out.data(), 0, static_cast<size_t>(cache.pred_hidden) * sizeof(float));
  ggml_backend_graph_compute(cache.backend, cache.second.graph);
  logits.resize(static_cast<size_t>(cache.n_out));
  ggml_backend_tensor_get(cache.out_logits, logits.data(), 0, logits.size() * sizeof(float));
}

// Builds a fresh graph for each step. On false the state's values are those from before the call,
// because they are overwritten only after a successful computation.
bool pred_step_sched(ggml_backend_sched_t sched, const pred_weights& pw, int32_t H, int32_t token, pred_state& s,
                     std::vector<float>& pred_out) {
  tr_pred_graph g;
  if (!tr_make_pred_graph(g, pw, H)) return false;
  // Clears the scheduler's previous graph before this one is allocated; inputs can be written only
  // after that allocation.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, g.graph)) return false;
  // The row lookup needs a valid index, so an id outside the table runs as token 0, where
  // pred_step would feed a zero vector.
  tr_set_pred_inputs(g.token, g.in, tr_clamp_token(pw, token) < 0 ? 0 : token, s, H);
  if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return false;
  tr_get_pred_outputs(g.out, s, pred_out, H);
  return true;
}

// The scheduler form of joint_graph. It resets the same scheduler as pred_step_sched may use, so
// results have to be read back before the next call, as both functions do; logits are touched only
// on success.
bool joint_sched(ggml_backend_sched_t sched, const joint_weights& jw, int32_t H, int32_t J, const float* enc_proj,
                 const std::vector<float>& pred_out, std::vector<float>& logits) {
  tr_joint_graph_parts g;
  if (!tr_make_joint_graph(g, jw, H, J)) return false;
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, g.graph)) return false;
  ggml_backend_tensor_set(g.enc, enc_proj, 0, static_cast<size_t>(J) * sizeof(float));
  ggml_backend_tensor_set(g.pred, pred_out.data(), 0, static_cast<size_t>(H) * sizeof(float));
  if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return false;
  logits.resize(static_cast<size_t>(g.logits->ne[0]));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return true;
}

}  // namespace orvikasr::core_transducer
