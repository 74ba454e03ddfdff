// The cross-encoder rerankers' shared half: a query and its documents as
// token pairs packed one after another (no padding) in batches, the
// post-norm layer over such a batch, whose products run as the engine
// core's tiled matrix products over the batch's rows and whose attention
// stays within each pair, and the lanes that run a call's batches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kernels/packed_attention.h"
#include "embed_internal.h"
#include "text_tokenizer.h"

namespace orvikembed {

namespace packed = orvikasr::core_packed_attention;

// How a pair is written: [bos] query [eos] document [eos], with a second
// [eos] before the document when `double_separator` (RoBERTa and XLM-R);
// cut to `context` tokens (the query keeps at most half of the room). The
// tokens after the first separator are typed 1 when `typed`.
struct PairForm {
  int32_t bos = 0, eos = 0;
  bool double_separator = false;
  uint32_t context = 0;
  bool typed = false;
};

// One batch of pairs: their tokens, segment types and in-pair positions,
// where each pair lies, and the row of its first token.
struct PairBatch {
  std::vector<int32_t> ids, types, positions, firsts;
  packed::Packing packing;
  size_t first_pair = 0;  // the index of its first pair among the documents
};

// Most rows a batch holds (a longer pair forms a batch alone): a batch is
// one thread's work from its first operation to its scores, a few MiB of
// activations.
constexpr int64_t kBatchTokens = 512;
// Fewest rows of the parts of the first rounds: every batch reads all the
// weights once more, and beside a busy machine's work a call of parts of 32
// to 64 rows throughout was slower than one of parts of 128 to 192.
constexpr int64_t kBatchFloor = 128;
// Batches a call is cut into for each of its threads, so that a thread the
// machine's other work holds up leaves its share to the others.
constexpr int64_t kBatchesPerThread = 3;
// Fewest rows of a part of the last round where the rounds' parts halve:
// about one pair of a search (a query and a subtitle). The lanes of one
// call run at unequal speeds (beside other work a hundred such pairs on 15
// lanes took 0.46 to 1.16 ms of each lane's own CPU time a row), and a call
// of one round of 15 parts waited for its slowest lane, its threads busy
// for 0.71 to 0.78 of its time even on a quiet machine; a last round of
// single pairs, which cost about what longer parts cost a row, lets the
// fast lanes take it.
constexpr int64_t kHalvedFloor = 24;

// The rows of the parts a call of `rows` rows is cut into for `threads`
// lanes, longest first. Where three rounds of the lanes whose parts halve
// round by round (4 : 2 : 1) keep kHalvedFloor rows in the last round's
// parts and fit kBatchTokens in the first's, those; else kBatchesPerThread
// parts for each lane where parts of kBatchFloor rows or more allow, a
// whole number of rounds of the lanes once there are more parts than
// lanes, and as many more as parts of at most kBatchTokens rows need, all
// equal.
std::vector<int64_t> batch_rows(int64_t rows, int32_t threads);

class PairLanes;

// The documents' pairs with the query in batches of consecutive whole
// pairs, each pair in the part of batch_rows its middle row falls in; a
// batch never holds more than kBatchTokens rows unless it is a single pair.
// The longest batches come first. With `lanes`, the documents are
// tokenized on `threads` of them (the same ids as on one thread).
std::vector<PairBatch> pack_pairs(const Tokenizer& tok, const PairForm& form, const std::string& query,
                                  const std::vector<std::string>& docs, int32_t threads, PairLanes* lanes = nullptr);

// The largest batch a call can form: pairs of `context` tokens (all the
// separator) filling kBatchTokens rows, or one pair of `context` tokens when
// that is longer, read at as many first rows as a batch of the shortest
// pairs has. The open makes the work memory of its graph.
PairBatch widest_batch(const PairForm& form);

// The inputs of a batch's graph: token ids, in-pair positions and types
// (I32, one per row) and the rows the scores are read from (I32): each
// pair's first row, then, with `pad`, the first pair's again up to the
// products' fewest rows, so that the pairs' last rows take the same
// products in a batch of one pair as among many. Set them with `set` after
// the graph is allocated.
struct BatchInputs {
  ggml_tensor *ids = nullptr, *positions = nullptr, *types = nullptr, *firsts = nullptr;
  std::vector<int32_t> first_rows;  // what `firsts` holds
  void create(ggml_context* g, const PairBatch& b, bool pad = true);
  void set(const PairBatch& b) const;
};

// False when every product that reads the scores' rows (the last layer's
// and the heads') takes a weight packed at load, whose rows are summed
// alone at any count of them: the scores' rows then need no padding, and
// a batch of one pair runs its last layer's products on that one row
// instead of the products' fewest (a sixteenth of the work of those
// products).
bool pads_score_rows(const Block& last, std::initializer_list<const ggml_tensor*> heads);

// One post-norm layer over a batch x [H, rows]: x = LN(x + o(attn(x)));
// x = LN(x + down(gelu_erf(up x))). The attention's scale is `scale`; `rel`
// adds the disentangled position terms. With `keep` (I32 row numbers), the
// attention still runs over every row but only the kept rows go on through
// the output projection and the feed-forward: [H, kept] (the last layer,
// whose other rows no score reads). `next` is the weight of the product
// that reads the layer's output (the next layer's joined projections, or
// the pooler's), so that the last LayerNorm rounds its rows for it (see
// core_text_encoder::add_layer_norm). Null (with the thread's error set)
// when the packed attention cannot take the shapes.
ggml_tensor* packed_layer(ggml_context* g, ggml_tensor* x, const Block& b, int64_t heads, float eps, float scale,
                          const PairBatch& batch, const packed::Relative& rel = {}, ggml_tensor* keep = nullptr,
                          const ggml_tensor* next = nullptr);

// w x + b over a batch's rows x [H, rows] (b may be null), each row summed
// by itself: a Q8_0 weight takes the 8-bit product, whose rows are rounded
// and summed alone; a weight of another type takes ggml's product, as the
// shared product node's F32 tiles hand their rows to a library sgemm whose
// sums depend on the rows beside them. So a pair scores the same whichever
// pairs share its batch, and on any number of lanes, which cut a call into
// other batches.
ggml_tensor* pair_product(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// gelu_erf(x up + up_b) down + down_b over a batch's rows, each row summed
// by itself as pair_product sums it (the 8-bit feed-forward where both
// weights are Q8_0).
ggml_tensor* pair_feed_forward(ggml_context* g, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down,
                               ggml_tensor* down_b, ggml_tensor* x);

// The classifier's one logit of each pooled row x [H, rows]: w [H, 1] and
// b [1]. A Q8_0 weight takes the 8-bit product, whose rows are each summed
// alone; another's rows are multiplied by it and summed row by row, so that
// a pair's logit does not depend on its place among the batch's rows (a
// one-column F32 product's rounding does, with the library's blocking of
// the rows).
ggml_tensor* one_logit(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// The weight of a layer's first product: its joined projections, or its
// query projection (the key and value projections read the same rows).
const ggml_tensor* first_product(const Block& b);

// Most lanes a reranker makes, each with the work memory of a batch of
// kBatchTokens rows (a few MiB): a call of a hundred pairs has no more
// batches than this many lanes take.
constexpr int32_t kMostLanes = 16;

// The graph of one batch's scores (one per row of `in.firsts`) in the
// scratch; null with the thread's error set.
using ScoreGraph = std::function<ggml_tensor*(GraphScratch&, const PairBatch&, BatchInputs&)>;

// The threads a reranker scores its calls on. Each batch of a call runs on
// one of them from its first operation to its scores, on a CPU backend of
// one thread with a work memory of its own, the batches taken one at a
// time: no thread waits for another within a call but at its end, so one
// that the machine's other work holds up delays only the batch it holds
// while the others take the rest. A pair's score does not depend on the
// batch it is in or the thread that runs it.
class PairLanes {
 public:
  PairLanes() = default;
  PairLanes(const PairLanes&) = delete;
  PairLanes& operator=(const PairLanes&) = delete;
  ~PairLanes();
  // Makes `count` lanes, at most kMostLanes (the calling thread runs the
  // first of each call), whose work memory fits the graph of `widest`;
  // false with the thread's error set.
  bool start(int32_t count, const ScoreGraph& graph, const PairBatch& widest);
  // Scores every batch into out[first_pair ..] on at most `threads` lanes;
  // false with the calling thread's error set (the first failure's).
  bool score(const std::vector<PairBatch>& batches, int32_t threads, std::vector<float>& out);
  // Runs task(i) for every i below `count` on at most `threads` lanes, each
  // lane taking the next i as it comes free; the first exception a task
  // throws is thrown again on the calling thread once all have stopped.
  // For a call's work before its batches (a hundred documents' tokens took
  // a few milliseconds on the calling thread while every other lane
  // waited).
  void each(size_t count, int32_t threads, const std::function<void(size_t)>& task);
  int32_t count() const { return static_cast<int32_t>(lanes_.size()); }
  // The lanes' work memory in all.
  size_t work_bytes() const;

 private:
  struct Lane {
    ggml_backend_ptr backend;
    ggml_gallocr_ptr alloc;
  };
  struct Call;
  // A lane's CPU backend and the work memory of `widest`, made and written
  // on the calling thread; false with its error set.
  bool prepare(Lane& lane, const PairBatch& widest);
  void serve(size_t lane);
  void run(size_t lane, Call& call);
  // Runs `call` on its lanes, the calling thread's among them, until all
  // have stopped.
  void dispatch(Call& call);

  ScoreGraph graph_;
  std::vector<Lane> lanes_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  Call* call_ = nullptr;
  uint64_t round_ = 0;
  size_t busy_ = 0;  // helper lanes still on the round
  bool stop_ = false;
};

}  // namespace orvikembed
