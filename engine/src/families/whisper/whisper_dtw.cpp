// Alignment-based token times: the window's text is decoded once more with
// the cross-attention weights of the alignment heads saved; normalised,
// median-filtered and averaged, they form the cost matrix of a dynamic time
// warping whose path gives every text token its time.
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "families/whisper/whisper_impl.h"
#include "ggml-cpu.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

// Prints the failed condition with its place and aborts the process, so the code after a check may
// rely on the condition.
[[noreturn]] void dtw_assert(int line, const char* what) {
  std::fprintf(stderr, "ORVIKASR_ASSERT: %s:%d: %s\n", "src/orvikasr/whisper_dtw.cpp", line, what);
  std::abort();
}

void median_op(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) {
  median_filter(dst, a, ith, nth, userdata);
}

}  // namespace

// D carries a border row and column, so D[i * W + j] stands for token i - 1 and position j - 1.
// Only D[0] starts at zero and the rest of the border stays infinite, which makes a path over
// finite costs begin at token 0, position 0.
std::vector<std::pair<int32_t, int32_t>> dtw_path(const std::vector<float>& x, int N, int M) {
  const float inf = std::numeric_limits<float>::infinity();
  const size_t W = static_cast<size_t>(M) + 1;
  std::vector<float> D((static_cast<size_t>(N) + 1) * W, inf);
  std::vector<int32_t> trace((static_cast<size_t>(N) + 1) * W, -1);
  D[0] = 0.0f;
  for (int i = 1; i <= N; ++i) {
    for (int j = 1; j <= M; ++j) {
      const float c0 = D[(i - 1) * W + (j - 1)], c1 = D[(i - 1) * W + j], c2 = D[i * W + (j - 1)];
      float c;
      int32_t t;
      // The first two branches need a strict win, so a tie takes the step to the left, which stays
      // on the same token and moves one position.
      if (c0 < c1 && c0 < c2) {
        c = c0;
        t = 0;
      } else if (c1 < c0 && c1 < c2) {
        c = c1;
        t = 1;
      } else {
        c = c2;
        t = 2;
      }
      D[i * W + j] = c + x[static_cast<size_t>(i - 1) * static_cast<size_t>(M) + static_cast<size_t>(j - 1)];
      trace[i * W + j] = t;
    }
  }
  // Border moves for the walk back: row 0 goes left and column 0 goes up, so the walk ends at (0,
  // 0). The loops above set every inner cell, so the -1 of the initial fill is not met.
  for (size_t j = 0; j < W; ++j) trace[j] = 2;
  for (int i = 0; i <= N; ++i) trace[i * W] = 1;
  std::vector<std::pair<int32_t, int32_t>> back;
  int i = N, j = M;
  while (i > 0 || j > 0) {
    back.emplace_back(i - 1, j - 1);
    switch (trace[i * W + j]) {
      case 0:
        --i, --j;
        break;
      case 1:
        --i;
        break;
      case 2:
        --j;
        break;
      default:
        dtw_assert(__LINE__, "0");
    }
  }
  return {back.rbegin(), back.rend()};
}

void assign_dtw_times(whisper_context& ctx, whisper_state& state, int n_new, int64_t seek,
                      const std::vector<std::pair<int32_t, int32_t>>& path) {
  auto& segs = state.result_segments;
  const int32_t eot = ctx.vocab.token_eot;
  size_t si = segs.size() - static_cast<size_t>(n_new), ti = 0;
  // A cursor over the new segments in order: it skips ids from token_eot upwards, which took no
  // part in the alignment, and gives null once the segments are used up.
  auto next_text = [&]() -> whisper_token_data* {
    while (si < segs.size()) {
      auto& toks = segs[si].tokens;
      while (ti < toks.size()) {
        whisper_token_data* t = &toks[ti++];
        if (t->id < eot) return t;
      }
      ++si;
      ti = 0;
    }
    return nullptr;
  };
  int32_t prev = 0;
  bool done = false;
  // A time is handed out where the path enters another row. With seek 100 and the path (0,0),
  // (0,1), (1,2), the change of row at position 2 gives the first text token 100 + 2 * 2 = 104.
  for (const auto& e : path) {
    if (!done && e.first != prev) {
      whisper_token_data* t = next_text();
      if (t == nullptr) {
        done = true;
      } else {
        t->t_dtw = seek + 2 * static_cast<int64_t>(e.second);
      }
    }
    prev = e.first;
  }
}

void dtw_token_timestamps(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, int64_t seek,
                          int64_t end, int32_t window_advance, int n_new) {
  const char* tag = "whisper_exp_compute_token_level_timestamps_dtw";
  const Vocab& v = ctx.vocab;
  const int32_t n_audio_ctx = n_audio_ctx_of(ctx, state);
  // Counted in 10 ms frames, at most one window of 30 s; an audio position covers two frames,
  // hence the half below.
  const int64_t n_frames = std::min<int64_t>(std::min<int64_t>(window_advance, end - seek), 3000);
  const int n_audio = static_cast<int>(n_frames / 2);
  // emit_segment holds its callback back when alignment is on, so every return of this function
  // has to pass through here or the caller would not hear of the segments.
  auto notify = [&] {
    if (params.new_segment_callback == nullptr) return;
    const int total = static_cast<int>(state.result_segments.size());
    for (int k = total - n_new; k < total; ++k) {
      params.new_segment_callback(&ctx, &state, k, params.new_segment_callback_user_data);
    }
  };
  if (n_frames > 2 * static_cast<int64_t>(n_audio_ctx) || ctx.params.dtw_aheads_preset == ORVIKASR_AHEADS_NONE ||
      state.aheads_masks.empty()) {
    log(kWarn, "%s: the window cannot be aligned; its tokens keep no alignment time\n", tag);
    notify();
    return;
  }
  std::vector<whisper_token> list{v.token_sot};
  if (v.multilingual) {
    const int id = params.language != nullptr ? whisper_lang_id(params.language) : -1;
    if (id >= 0) {
      list.push_back(v.token_sot + 1 + id);
      state.lang_id = id;
    }
  }
  list.push_back(v.token_not);
  // Everything before index s is the start sequence. With three start tokens, ten text tokens and
  // the closing token_eot, n_list is 14 and N is 14 - 3 - 1 = 10.
  const int s = static_cast<int>(list.size());
  const auto& segs = state.result_segments;
  for (size_t k = segs.size() - static_cast<size_t>(n_new); k < segs.size(); ++k) {
    for (const auto& t : segs[k].tokens) {
      if (t.id < v.token_eot) list.push_back(t.id);
    }
  }
  list.push_back(v.token_eot);
  const int n_list = static_cast<int>(list.size());
  const int N = n_list - s - 1;
  if (N <= 0 || n_audio <= 0 || n_list > ctx.model.hparams.n_text_ctx) {
    notify();
    return;
  }
  // The pass decodes its list from position 0, so cells left by the window's decoders must go
  // first. Nothing is lost, since decode_window clears the cache again before each prompt.
  KvCache& kv = state.kv_self;
  for (auto& c : kv.cells) {
    c.pos = -1;
    c.seq_id.clear();
  }
  kv.head = 0;
  if (kv.buffer != nullptr) ggml_backend_buffer_clear(kv.buffer.get(), 0);
  Batch& b = state.batch;
  b.n_tokens = n_list;
  for (int i = 0; i < n_list; ++i) {
    b.token[static_cast<size_t>(i)] = list[static_cast<size_t>(i)];
    b.pos[static_cast<size_t>(i)] = i;
    b.n_seq_id[static_cast<size_t>(i)] = 1;
    b.seq_id[static_cast<size_t>(i)][0] = 0;
    b.logits[static_cast<size_t>(i)] = i == n_list - 1 ? 1 : 0;
  }
  if (!run_decoder(ctx, state, b, params.n_threads, true) || !state.aheads_saved) {
    // A failed pass leaves no scores of this window: its tokens get no time.
    log(kInfo, "DECODER FAILED\n");
    notify();
    return;
  }
  const int64_t T = state.aheads_ne[0], P = state.aheads_ne[1], H = state.aheads_ne[2];
  if (!(n_audio <= P)) dtw_assert(__LINE__, "n_audio_tokens <= state->aheads_cross_QKs->ne[1]");
  // The context holds tensor data as well as the graph, so its size grows with the weights: eight
  // float copies of them on top of the set size, or of 16 MiB when none is set.
  const size_t mem = ctx.params.dtw_work_mem > 0 ? ctx.params.dtw_work_mem : (16u << 20);
  ggml_init_params ip = {mem + static_cast<size_t>(T * n_audio * H) * sizeof(float) * 8, nullptr, false};
  ggml_context_ptr work(ggml_init(ip));
  ggml_context* gctx = work.get();
  if (gctx == nullptr) {
    notify();
    return;
  }
  ggml_tensor* w = ggml_new_tensor_3d(gctx, GGML_TYPE_F32, T, n_audio, H);
  auto* wd = static_cast<float*>(w->data);
  const float* src = state.aheads_cross_QKs_data.data();
  // Keeps the first n_audio of the P saved positions of each head; the rest lie behind the
  // window's audio.
  for (int64_t h = 0; h < H; ++h) {
    for (int64_t p = 0; p < n_audio; ++p) {
      for (int64_t t = 0; t < T; ++t) wd[(h * n_audio + p) * T + t] = src[(h * P + p) * T + t];
    }
  }
  ggml_tensor* x = ggml_norm(gctx, w, 1e-9f);              // along the tokens
  // Permuting only changes the strides, so ggml_cont writes the data out in the new order, with
  // the heads first for ggml_mean to average over.
  x = ggml_cont(gctx, ggml_permute(gctx, x, 1, 2, 0, 3));  // [heads, tokens, positions]
  x = ggml_map_custom1(gctx, x, median_op, 1, reinterpret_cast<void*>(static_cast<intptr_t>(7)));
  x = ggml_mean(gctx, x);  // [1, tokens, positions]
  // Strong attention has to be cheap for the path search, hence the changed sign.
  x = ggml_scale(gctx, x, -1.0f);
  x = ggml_reshape_2d(gctx, x, x->ne[1], x->ne[2]);  // [tokens, positions]
  ggml_cgraph* gf = ggml_new_graph(gctx);
  ggml_build_forward_expand(gf, x);
  if (ggml_graph_compute_with_ctx(gctx, gf, 1) != GGML_STATUS_SUCCESS) {
    notify();
    return;
  }
  if (!(ggml_n_dims(x) == 2)) dtw_assert(__LINE__, "ggml_n_dims(x) == 2");
  // Rows s .. n_list - 2 of the tokens, row-major N x n_audio.
  std::vector<float> cost(static_cast<size_t>(N) * static_cast<size_t>(n_audio));
  const auto* xd = static_cast<const float*>(x->data);
  // Transposes while copying: x runs over the tokens first, the cost matrix over the positions.
  // Row 0 is token s, so the start sequence and the closing token_eot stay out.
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < n_audio; ++j) {
      cost[static_cast<size_t>(i) * n_audio + j] = xd[static_cast<size_t>(j) * T + static_cast<size_t>(s + i)];
    }
  }
  work.reset();  // the path search needs only the copied costs
  assign_dtw_times(ctx, state, n_new, seek, dtw_path(cost, N, n_audio));
  notify();
}

}  // namespace whisper_detail

}  // namespace orvikasr
