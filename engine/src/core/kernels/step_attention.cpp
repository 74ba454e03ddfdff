// The attention of a decoder step's few queries over a long F32 cache
// (core_attention::step_attention).
//
// ggml's fused kernel walks the keys one at a time: a dot product call of
// head_dim values, a scalar exponential and a rescaling of the running sum
// for every key, the cache's rows (a whole row of every head apart) read as
// the hardware's prefetch finds them. For a query against the 1500 encoder
// frames of Whisper's cross-attention that took more of a step than the
// reading of the weights. Here each (query, head) task reads its keys in
// runs of eight, whose dot products are reduced together, fetching the rows
// ahead, takes the row's largest score, its exponentials and their sum
// eight lanes at a time (core_simd_math's softmax row), and then sums the
// value rows weighted by them; a cache longer than a chunk of keys goes
// chunk by chunk, rescaled as a chunk raises the largest score. A cache of
// more than 256 keys goes in blocks of 256, a task each: the 1500 frames of
// a window make 48 tasks for Whisper base's 8 heads in place of 8, which
// its threads share evenly, and a thread that the scheduler puts aside
// holds up a sixth of a head. A second node weighs each block's sums by its
// largest score against the largest of all and adds them in the blocks'
// order. No task allocates.
#include "core/kernels/intrinsics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/kernels/attention.h"
#include "core/kernels/simd_math.h"
#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace orvikasr::core_attention {
namespace step_node {
namespace {

// The scale, in a word of op_params after the custom operation's own.
constexpr int kScaleWord = 8;
constexpr int64_t kMaxQueries = 8;
constexpr int64_t kChunk = 2048;  // keys whose scores a task holds at once (8 KB of its stack)
// Keys of a block: a longer cache goes in blocks, a task each, whose sums a
// second node adds up.
constexpr int64_t kBlockKeys = 256;

bool switch_on() {
  static const bool on = orvikasr_env::flag("ORVIKASR_CORE_STEP_ATTENTION", orvikasr_env::Rule::kOnUnlessFirstCharZero);
  return on;
}

bool f32_heads(const ggml_tensor* t) {
  return t != nullptr && t->type == GGML_TYPE_F32 && t->ne[3] == 1 && t->nb[0] == sizeof(float) &&
         t->nb[1] % sizeof(float) == 0 && t->nb[2] % sizeof(float) == 0;
}

// A cache in host memory.
bool on_host(const ggml_tensor* t) {
  const ggml_tensor* base = t->view_src != nullptr ? t->view_src : t;
  return base->buffer != nullptr && ggml_backend_buffer_is_host(base->buffer);
}

#if defined(__x86_64__)

// The sums of eight rows of eight-lane partial sums, one lane a row.
__attribute__((target("avx2,fma"))) inline __m256 reduce8(const __m256* a) {
  const __m256 t0 = _mm256_hadd_ps(a[0], a[1]);
  const __m256 t1 = _mm256_hadd_ps(a[2], a[3]);
  const __m256 t2 = _mm256_hadd_ps(a[4], a[5]);
  const __m256 t3 = _mm256_hadd_ps(a[6], a[7]);
  const __m256 u0 = _mm256_hadd_ps(t0, t1);
  const __m256 u1 = _mm256_hadd_ps(t2, t3);
  return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

// scores[j] = scale x q . k_j for the n keys from `k` (rows `ks` floats
// apart), d a multiple of 8; a short last run of keys sums zeros for the
// keys it lacks. The rows of a head lie a whole row of every head apart, so
// each run fetches the rows two runs on (the hardware's prefetch left a
// step's attention waiting on them).
__attribute__((target("avx2,fma"))) void scores_of(const float* q, const float* k, int64_t ks, int64_t n, int64_t d,
                                                   float scale, float* scores) {
  const __m256 sc = _mm256_set1_ps(scale);
  for (int64_t j = 0; j < n; j += 8) {
    const int64_t m = std::min<int64_t>(8, n - j);
    __m256 acc[8];
    for (int r = 0; r < 8; ++r) acc[r] = _mm256_setzero_ps();
    if (j + 24 <= n) {
      for (int r = 0; r < 8; ++r) {
        const char* row = reinterpret_cast<const char*>(k + (j + 16 + r) * ks);
        for (int64_t i = 0; i < d; i += 16) _mm_prefetch(row + i * sizeof(float), _MM_HINT_T0);
      }
    }
    for (int64_t i = 0; i < d; i += 8) {
      const __m256 qi = _mm256_loadu_ps(q + i);
      for (int r = 0; r < m; ++r) acc[r] = _mm256_fmadd_ps(qi, _mm256_loadu_ps(k + (j + r) * ks + i), acc[r]);
    }
    alignas(32) float out[8];
    _mm256_store_ps(out, _mm256_mul_ps(reduce8(acc), sc));
    std::memcpy(scores + j, out, sizeof(float) * static_cast<size_t>(m));
  }
}

// out[0, d) = keep x out + sum_j p[j] v_j for the n value rows from `v`
// (rows `vs` floats apart), in the keys' order, 64 dimensions at a time,
// fetching the row sixteen keys on; with `first` out is only written.
__attribute__((target("avx2,fma"))) void add_weighted_values(const float* p, const float* v, int64_t vs, int64_t n,
                                                             int64_t d, float keep, bool first, float* out) {
  const __m256 kept = _mm256_set1_ps(keep);
  for (int64_t i0 = 0; i0 < d; i0 += 64) {
    const int64_t w = std::min<int64_t>(64, d - i0) / 8;
    __m256 acc[8];
    for (int c = 0; c < w; ++c) {
      acc[c] = first ? _mm256_setzero_ps() : _mm256_mul_ps(_mm256_loadu_ps(out + i0 + 8 * c), kept);
    }
    for (int64_t j = 0; j < n; ++j) {
      const float* row = v + j * vs + i0;
      if (j + 16 < n) {
        for (int c = 0; c < w; c += 2) _mm_prefetch(reinterpret_cast<const char*>(row + 16 * vs + 8 * c), _MM_HINT_T0);
      }
      const __m256 pj = _mm256_set1_ps(p[j]);
      for (int c = 0; c < w; ++c) acc[c] = _mm256_fmadd_ps(pj, _mm256_loadu_ps(row + 8 * c), acc[c]);
    }
    for (int c = 0; c < w; ++c) _mm256_storeu_ps(out + i0 + 8 * c, acc[c]);
  }
}

// The node's tasks read from its sources (q, k, v) and its op_params; a
// `blocked` node's are its blocks' (dst [d + 2, blocks, H, T]).
void tasks_of(const ggml_tensor* dst, StepTasks& s, bool blocked) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  constexpr auto f = static_cast<int64_t>(sizeof(float));
  s.q = static_cast<const float*>(q->data);
  s.q_row = static_cast<int64_t>(q->nb[1]) / f;
  s.q_head = static_cast<int64_t>(q->nb[2]) / f;
  s.k = static_cast<const float*>(k->data);
  s.v = static_cast<const float*>(v->data);
  s.k_row = static_cast<int64_t>(k->nb[1]) / f;
  s.v_row = static_cast<int64_t>(v->nb[1]) / f;
  s.k_head = static_cast<int64_t>(k->nb[2]) / f;
  s.v_head = static_cast<int64_t>(v->nb[2]) / f;
  s.d = q->ne[0];
  s.queries = q->ne[1];
  s.heads = q->ne[2];
  s.group = q->ne[2] / k->ne[2];
  s.keys = k->ne[1];
  s.out_row = static_cast<int64_t>(dst->nb[1]) / f;
  s.blocks = blocked ? dst->ne[1] : 1;
  std::memcpy(&s.scale, &dst->op_params[kScaleWord], sizeof(float));
}

// Query t and head h over keys [k0, k1): out[0, d) = sum_j e^(s_j - mx) v_j,
// with mx the largest score s_j = scale q . k_j and sum the exponentials'
// sum. The keys go in chunks whose scores fit on the stack; a chunk whose
// largest score passes the running one rescales what came before.
__attribute__((target("avx2,fma"))) void attend_keys(const StepTasks& s, int64_t t, int64_t h, int64_t k0, int64_t k1,
                                                     float* out, float& mx, float& sum) {
  const int64_t kh = h / s.group;
  const float* qr = s.q + t * s.q_row + h * s.q_head;
  const float* kr = s.k + kh * s.k_head;
  const float* vr = s.v + kh * s.v_head;
  alignas(32) float scores[kChunk];
  mx = 0;
  sum = 0;
  for (int64_t c0 = k0; c0 < k1; c0 += kChunk) {
    const int64_t m = std::min(kChunk, k1 - c0);
    scores_of(qr, kr + c0 * s.k_row, s.k_row, m, s.d, s.scale, scores);
    const float cm = core_simd_math::row_max_avx2(scores, m);
    float keep = 1;
    if (c0 == k0) {
      mx = cm;
    } else if (cm > mx) {
      keep = std::exp(mx - cm);
      sum *= keep;
      mx = cm;
    }
    sum += core_simd_math::exp_row_avx2(scores, m, mx);
    add_weighted_values(scores, vr + c0 * s.v_row, s.v_row, m, s.d, keep, c0 == k0, out);
  }
}

// One (query, head) task over all keys: out[0, d) = softmax(scale q . k) v.
__attribute__((target("avx2,fma"))) void attend(const StepTasks& s, int64_t task, float* out) {
  float mx = 0, sum = 0;
  attend_keys(s, task / s.heads, task % s.heads, 0, s.keys, out, mx, sum);
  core_simd_math::scale_row_avx2(out, s.d, 1.0f / sum);
}

// One (query, head, block) task of a cache cut into blocks: the block's
// keys as attend_keys gives them, out[d] its largest score and out[d + 1]
// the exponentials' sum.
__attribute__((target("avx2,fma"))) void attend_block(const StepTasks& s, int64_t task, float* out) {
  const int64_t b = task % s.blocks, th = task / s.blocks;
  const int64_t k0 = b * kBlockKeys;
  attend_keys(s, th / s.heads, th % s.heads, k0, std::min(s.keys, k0 + kBlockKeys), out, out[s.d], out[s.d + 1]);
}

// dst [d * H, T]: task (t, h) for every query t and head h, each on one
// thread from the first key to the last, so that no result depends on the
// thread count.
void run(ggml_tensor* dst, int ith, int nth, void*) {
  StepTasks s;
  tasks_of(dst, s, false);
  float* out = static_cast<float*>(dst->data);
  for (int64_t task = ith; task < s.tasks(); task += nth) attend(s, task, out + s.out_at(task));
}

// dst [d + 2, blocks, H, T]: every (query, head, block) task, each on one
// thread.
void run_blocks(ggml_tensor* dst, int ith, int nth, void*) {
  StepTasks s;
  tasks_of(dst, s, true);
  float* out = static_cast<float*>(dst->data);
  for (int64_t task = ith; task < s.tasks(); task += nth) attend_block(s, task, out + s.out_at(task));
}

// dst [d * H, T] from the blocks' sums [d + 2, blocks, H, T]: each block's
// rows and exponentials' sum weighted by e^(its largest score - the largest
// of all), added in the blocks' order, the rows divided by the sum.
__attribute__((target("avx2,fma"))) void sum_blocks(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* part = dst->src[0];
  const int64_t d = part->ne[0] - 2, blocks = part->ne[1], tasks = part->ne[2] * part->ne[3];
  const float* in = static_cast<const float*>(part->data);
  float* out = static_cast<float*>(dst->data);
  for (int64_t task = ith; task < tasks; task += nth) {
    const float* p = in + task * blocks * (d + 2);
    float mx = p[d];
    for (int64_t b = 1; b < blocks; ++b) mx = std::max(mx, p[b * (d + 2) + d]);
    float* o = out + task * d;
    float sum = 0;
    for (int64_t b = 0; b < blocks; ++b) {
      const float* pb = p + b * (d + 2);
      const float w = std::exp(pb[d] - mx);
      sum = std::fma(w, pb[d + 1], sum);
      for (int64_t i = 0; i < d; ++i) o[i] = b == 0 ? w * pb[i] : std::fma(w, pb[i], o[i]);
    }
    const float inv = 1.0f / sum;
    for (int64_t i = 0; i < d; ++i) o[i] *= inv;
  }
}

#endif

}  // namespace
}  // namespace step_node

bool step_attention_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v) {
#if defined(__x86_64__)
  using namespace step_node;
  if (!switch_on() || !core_simd_math::cpu_has_avx2_fma() || !f32_heads(q) || !f32_heads(k) || !f32_heads(v)) {
    return false;
  }
  if (!on_host(k) || !on_host(v)) return false;
  const int64_t d = q->ne[0];
  return d % 8 == 0 && q->ne[1] >= 1 && q->ne[1] <= kMaxQueries && k->ne[0] == d && v->ne[0] == d && k->ne[1] >= 1 &&
         v->ne[1] == k->ne[1] && k->ne[2] >= 1 && v->ne[2] == k->ne[2] && q->ne[2] % k->ne[2] == 0;
#else
  (void)q, (void)k, (void)v;
  return false;
#endif
}

ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
#if defined(__x86_64__)
  using namespace step_node;
  ggml_tensor* args[3] = {q, k, v};
  const int64_t blocks = (k->ne[1] + kBlockKeys - 1) / kBlockKeys;
  if (blocks == 1) {
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[2], q->ne[1], 1, 1, args, 3, step_node::run,
                                      GGML_N_TASKS_MAX, nullptr);
    std::memcpy(&out->op_params[step_node::kScaleWord], &scale, sizeof(float));
    ggml_set_name(out, "step_attention");
    return out;
  }
  ggml_tensor* part = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] + 2, blocks, q->ne[2], q->ne[1], args, 3, run_blocks,
                                     GGML_N_TASKS_MAX, nullptr);
  std::memcpy(&part->op_params[step_node::kScaleWord], &scale, sizeof(float));
  ggml_set_name(part, "step_attention");
  ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[2], q->ne[1], 1, 1, &part, 1, sum_blocks,
                                    GGML_N_TASKS_MAX, nullptr);
  ggml_set_name(out, "step_attention_sum");
  return out;
#else
  (void)ctx, (void)q, (void)k, (void)v, (void)scale;
  return nullptr;
#endif
}

bool step_tasks_of(const ggml_tensor* node, StepTasks& out) {
#if defined(__x86_64__)
  if (node == nullptr || node->op != GGML_OP_CUSTOM) return false;
  ggml_custom_op_t fun = nullptr;
  std::memcpy(&fun, node->op_params, sizeof fun);
  if (fun != &step_node::run && fun != &step_node::run_blocks) return false;
  step_node::tasks_of(node, out, fun == &step_node::run_blocks);
  return true;
#else
  (void)node, (void)out;
  return false;
#endif
}

bool step_sum_of(const ggml_tensor* node) {
#if defined(__x86_64__)
  if (node == nullptr || node->op != GGML_OP_CUSTOM) return false;
  ggml_custom_op_t fun = nullptr;
  std::memcpy(&fun, node->op_params, sizeof fun);
  return fun == &step_node::sum_blocks;
#else
  (void)node;
  return false;
#endif
}

void step_task(const StepTasks& s, int64_t task, float* out) {
#if defined(__x86_64__)
  if (s.blocks > 1) {
    step_node::attend_block(s, task, out);
  } else {
    step_node::attend(s, task, out);
  }
#else
  (void)s, (void)task, (void)out;
#endif
}

}  // namespace orvikasr::core_attention
