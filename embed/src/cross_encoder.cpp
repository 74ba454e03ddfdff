#include "cross_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "core/blocks/text_encoder.h"
#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "core/runtime/compute_warm.h"
#include "ggml-cpu.h"

namespace orvikembed {

std::vector<int64_t> batch_rows(int64_t rows, int32_t threads) {
  if (rows < 1) return {};
  const int64_t lanes = std::max<int32_t>(threads, 1);
  std::vector<int64_t> parts;
  // Three rounds whose parts halve round by round (4 : 2 : 1), where the
  // last round's parts keep kHalvedFloor rows and the first round's fit a
  // batch: a lane the machine's other work holds up, or one on a slower
  // core, then ends its last part soon after the others.
  const int64_t quarter = rows / (7 * lanes);
  if (lanes > 1 && quarter >= kHalvedFloor && 4 * quarter + 4 <= kBatchTokens) {
    for (const int64_t w : {4, 2, 1}) {
      for (int64_t i = 0; i < lanes; ++i) parts.push_back(rows * w / (7 * lanes));
    }
    // What the roundings down leave, a row each to the first parts.
    int64_t left = rows;
    for (const int64_t p : parts) left -= p;
    for (size_t i = 0; left > 0; ++i, --left) ++parts[i];
    return parts;
  }
  const int64_t fewest = (rows + kBatchTokens - 1) / kBatchTokens;
  int64_t n = std::min(lanes * kBatchesPerThread, std::max<int64_t>(rows / kBatchFloor, 1));
  // Whole rounds of the lanes: a batch more than they take in a round
  // leaves all but one of them waiting while it runs.
  if (n > lanes) n -= n % lanes;
  if (n < fewest) n = fewest > lanes ? (fewest + lanes - 1) / lanes * lanes : fewest;
  for (int64_t i = 0; i < n; ++i) parts.push_back(rows / n + (i < rows % n ? 1 : 0));
  return parts;
}

std::vector<PairBatch> pack_pairs(const Tokenizer& tok, const PairForm& form, const std::string& query,
                                  const std::vector<std::string>& docs, int32_t threads, PairLanes* lanes) {
  const size_t specials = form.double_separator ? 4 : 3;
  std::vector<int32_t> q = tok.encode(query);
  const size_t room = form.context - specials;
  if (q.size() > room / 2) q.resize(room / 2);
  std::vector<std::vector<int32_t>> cut(docs.size());
  const auto encode = [&](size_t i) {
    cut[i] = tok.encode(docs[i]);
    if (cut[i].size() > room - q.size()) cut[i].resize(room - q.size());
  };
  if (lanes != nullptr) {
    lanes->each(docs.size(), threads, encode);
  } else {
    for (size_t i = 0; i < docs.size(); ++i) encode(i);
  }
  int64_t total = 0;
  for (const std::vector<int32_t>& d : cut) total += static_cast<int64_t>(q.size() + d.size() + specials);
  // Where each part ends, counted in rows from the call's start.
  std::vector<int64_t> ends = batch_rows(total, threads);
  for (size_t i = 1; i < ends.size(); ++i) ends[i] += ends[i - 1];
  std::vector<PairBatch> batches;
  int64_t before = 0;  // the rows of the pairs before this one
  size_t part = ends.size();
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::vector<int32_t>& d = cut[i];
    const auto len = static_cast<int64_t>(q.size() + d.size() + specials);
    const int64_t middle = before + len / 2;
    before += len;
    const auto at = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), middle) - ends.begin());
    if (batches.empty() || at != part || batches.back().packing.starts.back() + len > kBatchTokens) {
      batches.emplace_back();
      batches.back().packing.starts.push_back(0);
      batches.back().first_pair = i;
      part = at;
    }
    PairBatch& b = batches.back();
    const auto start = static_cast<int32_t>(b.ids.size());
    b.firsts.push_back(start);
    b.ids.push_back(form.bos);
    b.ids.insert(b.ids.end(), q.begin(), q.end());
    b.ids.push_back(form.eos);
    const size_t second = b.ids.size();
    if (form.double_separator) b.ids.push_back(form.eos);
    b.ids.insert(b.ids.end(), d.begin(), d.end());
    b.ids.push_back(form.eos);
    for (size_t k = static_cast<size_t>(start); k < b.ids.size(); ++k) {
      b.positions.push_back(static_cast<int32_t>(k) - start);
      b.types.push_back(form.typed && k >= second ? 1 : 0);
    }
    b.packing.starts.push_back(static_cast<int32_t>(b.ids.size()));
  }
  // The lanes take the longest batches first, so that a call ends on short
  // ones.
  std::stable_sort(batches.begin(), batches.end(),
                   [](const PairBatch& a, const PairBatch& b) { return a.ids.size() > b.ids.size(); });
  // The products take one kernel for a batch of at least kMinRows rows and
  // ggml's own below that, and the two round apart (by a few hundredths on
  // a Q8_0 model): a short batch is filled up with a sequence of its own
  // whose rows no score reads, so a pair scores the same alone and among
  // others.
  for (PairBatch& b : batches) {
    const auto rows = static_cast<int64_t>(b.ids.size());
    if (rows >= orvikasr::core_gemm::kMinRows) continue;
    for (int64_t k = 0; k < orvikasr::core_gemm::kMinRows - rows; ++k) {
      b.ids.push_back(form.eos);
      b.positions.push_back(static_cast<int32_t>(k));
      b.types.push_back(0);
    }
    b.packing.starts.push_back(static_cast<int32_t>(b.ids.size()));
  }
  return batches;
}

PairBatch widest_batch(const PairForm& form) {
  const int64_t len = std::max<int64_t>(form.context, 1);
  PairBatch b;
  b.packing.starts.push_back(0);
  for (int64_t at = 0; at == 0 || at + len <= kBatchTokens; at += len) {
    b.firsts.push_back(static_cast<int32_t>(at));
    for (int64_t k = 0; k < len; ++k) {
      b.ids.push_back(form.eos);
      b.positions.push_back(static_cast<int32_t>(k));
      b.types.push_back(0);
    }
    b.packing.starts.push_back(static_cast<int32_t>(at + len));
  }
  // As many first rows as the shortest pairs (the three separators) make:
  // the scores' rows of every batch fit the work memory made for this one.
  b.firsts.resize(static_cast<size_t>(kBatchTokens / 3 + 1), 0);
  return b;
}

bool pads_score_rows(const Block& last, std::initializer_list<const ggml_tensor*> heads) {
  for (const ggml_tensor* w : {last.o_w, last.up_w, last.down_w}) {
    if (!orvikasr::core_gemm_q8::has_pack(w)) return true;
  }
  for (const ggml_tensor* w : heads) {
    if (!orvikasr::core_gemm_q8::has_pack(w)) return true;
  }
  return false;
}

void BatchInputs::create(ggml_context* g, const PairBatch& b, bool pad) {
  const auto rows = static_cast<int64_t>(b.ids.size());
  ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, rows);
  positions = ggml_new_tensor_1d(g, GGML_TYPE_I32, rows);
  types = ggml_new_tensor_1d(g, GGML_TYPE_I32, rows);
  first_rows = b.firsts;
  while (pad && static_cast<int64_t>(first_rows.size()) < orvikasr::core_gemm::kMinRows) {
    first_rows.push_back(b.firsts[0]);
  }
  firsts = ggml_new_tensor_1d(g, GGML_TYPE_I32, static_cast<int64_t>(first_rows.size()));
  for (ggml_tensor* t : {ids, positions, types, firsts}) ggml_set_input(t);
}

void BatchInputs::set(const PairBatch& b) const {
  // An input the graph does not read has no memory.
  auto put = [](ggml_tensor* t, const std::vector<int32_t>& v) {
    if (t->buffer != nullptr) ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  };
  put(ids, b.ids);
  put(positions, b.positions);
  put(types, b.types);
  put(firsts, first_rows);
}

ggml_tensor* packed_layer(ggml_context* g, ggml_tensor* x, const Block& b, int64_t heads, float eps, float scale,
                          const PairBatch& batch, const packed::Relative& rel, ggml_tensor* keep,
                          const ggml_tensor* next) {
  const int64_t h = x->ne[0];
  const int64_t hd = h / heads;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
  if (b.qkv_w != nullptr) {
    // One product for the three; the attention reads them as views.
    ggml_tensor* qkv = pair_product(g, b.qkv_w, b.qkv_b, x);
    const size_t part = static_cast<size_t>(h) * ggml_element_size(qkv);
    q = ggml_view_2d(g, qkv, h, qkv->ne[1], qkv->nb[1], 0);
    k = ggml_view_2d(g, qkv, h, qkv->ne[1], qkv->nb[1], part);
    v = ggml_view_2d(g, qkv, h, qkv->ne[1], qkv->nb[1], 2 * part);
  } else {
    q = pair_product(g, b.q_w, b.q_b, x);
    k = pair_product(g, b.k_w, b.k_b, x);
    v = pair_product(g, b.v_w, b.v_b, x);
  }
  if (!packed::applies(q, k, v, batch.packing, hd, heads, rel)) {
    set_error("the packed attention does not take this batch's shapes");
    return nullptr;
  }
  ggml_tensor* a = packed::packed_attention(g, q, k, v, batch.packing, hd, heads, scale, rel);
  if (keep != nullptr) {
    a = ggml_get_rows(g, a, keep);
    x = ggml_get_rows(g, x, keep);
  }
  // Each residual sum and its LayerNorm in one pass over the batch's rows,
  // which also rounds them for the product that reads them next.
  x = orvikasr::core_text_encoder::add_layer_norm(g, pair_product(g, b.o_w, b.o_b, a), x, b.ln1_w, b.ln1_b, eps,
                                                  b.up_w);
  ggml_tensor* f = pair_feed_forward(g, b.up_w, b.up_b, b.down_w, b.down_b, x);
  return orvikasr::core_text_encoder::add_layer_norm(g, f, x, b.ln2_w, b.ln2_b, eps, next);
}

ggml_tensor* pair_product(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  if (w->type == GGML_TYPE_Q8_0) return orvikasr::core_gemm::mul_mat_bias(g, w, b, x);
  ggml_tensor* y = ggml_mul_mat(g, w, x);
  return b != nullptr ? ggml_add(g, y, b) : y;
}

ggml_tensor* pair_feed_forward(ggml_context* g, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down,
                               ggml_tensor* down_b, ggml_tensor* x) {
  if (up->type == GGML_TYPE_Q8_0 && down->type == GGML_TYPE_Q8_0) {
    return orvikasr::core_gemm::feed_forward_gelu(g, up, up_b, down, down_b, x);
  }
  return pair_product(g, down, down_b, ggml_gelu_erf(g, pair_product(g, up, up_b, x)));
}

ggml_tensor* one_logit(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  if (w->type == GGML_TYPE_Q8_0) return orvikasr::core_gemm::mul_mat_bias(g, w, b, x);
  ggml_tensor* w32 = w->type == GGML_TYPE_F32 ? w : ggml_cast(g, w, GGML_TYPE_F32);
  ggml_tensor* dots = ggml_sum_rows(g, ggml_mul(g, x, w32));  // [1, rows]
  return b != nullptr ? ggml_add(g, dots, b) : dots;
}

const ggml_tensor* first_product(const Block& b) { return b.qkv_w != nullptr ? b.qkv_w : b.q_w; }

// One call's batches, or its tasks, and how far the lanes are with them.
struct PairLanes::Call {
  const std::vector<PairBatch>* batches = nullptr;
  std::vector<float>* out = nullptr;
  const std::function<void(size_t)>* task = nullptr;  // each's
  size_t tasks = 0;
  std::mutex thrown_mutex;
  std::exception_ptr thrown;  // the first a task threw
  size_t lanes = 0;  // taking part, the calling thread's among them
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::string error;  // the first failure's
  void fail(std::string text) {
    std::lock_guard<std::mutex> hold(error_mutex);
    if (!failed.exchange(true)) error = std::move(text);
  }
};

PairLanes::~PairLanes() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool PairLanes::prepare(Lane& lane, const PairBatch& widest) {
  lane.backend.reset(ggml_backend_cpu_init());
  if (!lane.backend) {
    set_error("cannot start the CPU backend");
    return false;
  }
  ggml_backend_cpu_set_n_threads(lane.backend.get(), 1);
  lane.alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(lane.backend.get())));
  if (!lane.alloc) {
    set_error("cannot create the graph allocator");
    return false;
  }
  GraphScratch s;
  if (!s.init()) return false;
  BatchInputs in;
  ggml_tensor* scores = graph_(s, widest, in);
  if (scores == nullptr) return false;
  ggml_set_output(scores);
  ggml_build_forward_expand(s.graph, scores);
  if (!orvikasr::core_warm::reserve_and_touch(lane.alloc.get(), s.graph)) {
    set_error("cannot allocate the graph's work memory");
    return false;
  }
  return true;
}

bool PairLanes::start(int32_t count, const ScoreGraph& graph, const PairBatch& widest) {
  graph_ = graph;
  lanes_.resize(static_cast<size_t>(std::clamp<int32_t>(count, 1, kMostLanes)));
  // Each lane makes its work memory on its own thread, all side by side:
  // one after another they were most of the opening of a reranker, which a
  // search that comes first waits for. The first failure's text is kept.
  std::mutex failed_lock;
  std::string failure;
  bool failed = false;
  // A build that throws (out of memory) fails the start like one that
  // refuses: let out here it would unwind past the makers still running,
  // and on a maker's own thread end the process.
  auto make = [&](size_t i) {
    std::string why;
    try {
      if (prepare(lanes_[i], widest)) return;
      why = last_error();
    } catch (const std::bad_alloc&) {
      why = "out of memory while making a lane's work memory";
    } catch (const std::exception& e) {
      why = std::string("a lane's work memory failed: ") + e.what();
    }
    std::lock_guard<std::mutex> hold(failed_lock);
    if (!failed) failure = std::move(why);
    failed = true;
  };
  // Room for every maker first: a vector that grew while some run could
  // throw past them.
  std::vector<std::thread> makers;
  makers.reserve(lanes_.size());
  size_t made = 1;
  try {
    for (; made < lanes_.size(); ++made) makers.emplace_back(make, made);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the lanes without one stay unused.
  }
  make(0);
  for (std::thread& t : makers) t.join();
  lanes_.resize(made);
  if (failed) {
    set_error(failure);
    return false;
  }
  try {
    for (size_t i = 1; i < lanes_.size(); ++i) threads_.emplace_back([this, i] { serve(i); });
  } catch (const std::system_error&) {
    // Fewer threads than asked: the lanes without one stay unused.
    lanes_.resize(threads_.size() + 1);
  }
  return true;
}

size_t PairLanes::work_bytes() const {
  size_t bytes = 0;
  for (const Lane& lane : lanes_) bytes += orvikasr::core_warm::compute_buffer_bytes(lane.alloc.get());
  return bytes;
}

void PairLanes::serve(size_t lane) {
  uint64_t seen = 0;
  for (;;) {
    Call* call = nullptr;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      call = call_;
    }
    if (lane < call->lanes) run(lane, *call);
    std::lock_guard<std::mutex> hold(mutex_);
    if (--busy_ == 0) idle_.notify_all();
  }
}

void PairLanes::run(size_t lane, Call& call) {
  if (call.task != nullptr) {
    for (size_t i; !call.failed.load(std::memory_order_relaxed) &&
                   (i = call.next.fetch_add(1, std::memory_order_relaxed)) < call.tasks;) {
      try {
        (*call.task)(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(call.thrown_mutex);
        if (!call.thrown) call.thrown = std::current_exception();
        call.failed.store(true);
      }
    }
    return;
  }
  Lane& l = lanes_[lane];
  try {
    for (size_t i; !call.failed.load(std::memory_order_relaxed) &&
                   (i = call.next.fetch_add(1, std::memory_order_relaxed)) < call.batches->size();) {
      const PairBatch& batch = (*call.batches)[i];
      GraphScratch s;
      if (!s.init()) return call.fail(last_error());
      BatchInputs in;
      ggml_tensor* scores = graph_(s, batch, in);
      if (scores == nullptr) return call.fail(last_error());
      ggml_set_output(scores);
      ggml_build_forward_expand(s.graph, scores);
      if (!ggml_gallocr_alloc_graph(l.alloc.get(), s.graph)) return call.fail("cannot allocate the graph's work memory");
      in.set(batch);
      if (ggml_backend_graph_compute(l.backend.get(), s.graph) != GGML_STATUS_SUCCESS) {
        return call.fail("the graph computation failed");
      }
      const size_t n = batch.firsts.size();
      if (static_cast<size_t>(ggml_nelements(scores)) != in.first_rows.size()) {
        return call.fail("the reranker gives " + std::to_string(ggml_nelements(scores)) + " scores for " +
                         std::to_string(n) + " pairs");
      }
      std::vector<float> got(n);
      ggml_backend_tensor_get(scores, got.data(), 0, n * sizeof(float));
      for (size_t j = 0; j < n; ++j) {
        if (!std::isfinite(got[j])) return call.fail("the reranker's score is not finite");
        (*call.out)[batch.first_pair + j] = got[j];
      }
    }
  } catch (const std::bad_alloc&) {
    call.fail("out of memory while reranking");
  } catch (const std::exception& e) {
    call.fail(std::string("reranking failed: ") + e.what());
  }
}

void PairLanes::dispatch(Call& call) {
  if (call.lanes > 1) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      call_ = &call;
      busy_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
  }
  run(0, call);
  if (call.lanes > 1) {
    std::unique_lock<std::mutex> hold(mutex_);
    idle_.wait(hold, [&] { return busy_ == 0; });
    call_ = nullptr;
  }
}

bool PairLanes::score(const std::vector<PairBatch>& batches, int32_t threads, std::vector<float>& out) {
  Call call;
  call.batches = &batches;
  call.out = &out;
  call.lanes = std::min({lanes_.size(), batches.size(), static_cast<size_t>(std::max<int32_t>(threads, 1))});
  dispatch(call);
  if (call.failed.load()) {
    set_error(call.error);
    return false;
  }
  return true;
}

void PairLanes::each(size_t count, int32_t threads, const std::function<void(size_t)>& task) {
  Call call;
  call.task = &task;
  call.tasks = count;
  call.lanes = std::min({lanes_.size(), count, static_cast<size_t>(std::max<int32_t>(threads, 1))});
  dispatch(call);
  if (call.thrown) std::rethrow_exception(call.thrown);
}

}  // namespace orvikembed
