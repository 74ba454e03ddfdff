#include "step_driver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/core_bpe.h"
#include "core/core_loopfix.h"
#include "llm_decode_loops.h"
#include "output_convert.h"
#include "prompts.h"
#include "result_assembly.h"
#include "session.h"

namespace orvikasr {

using orvikasr::family::FamilyOps;
using orvikasr::family::find;
using orvikasr::family::StepOps;
using orvikasr::family::TokenTexts;

namespace {

struct Freer {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, Freer>;

std::string strip_leading_breaks(const std::string &s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
  return s.substr(i);
}

bool is_special_piece(const std::string &p) {
  if (p.size() >= 2 && p[0] == '<' && p[1] == '|') return true;
  if (!p.empty() && p.front() == '<' && p.back() == '>') return true;
  return p.size() >= 5 && p.compare(0, 4, "[PAD") == 0;
}

void append_decoded_segment(orvikasr_session_result &result, int32_t n_samples, const std::string &raw_text,
                            const std::vector<orvikasr_session_word> &records) {
  orvikasr_session_segment seg;
  seg.text = core_loopfix::remove_word_loops(strip_leading_breaks(raw_text), 16);
  seg.t0 = 0;
  seg.t1 = duration_cs(n_samples);
  seg.words = group_tokens_into_words(records);
  drop_word_loops(seg.words);
  result.segments.push_back(std::move(seg));
}

bool has_step_core(const StepOps &ops) {
  return ops.tokenize != nullptr && ops.tokenize_plain != nullptr && ops.embed_tokens != nullptr &&
         ops.kv_init != nullptr && ops.kv_reset != nullptr && ops.run_llm_kv != nullptr;
}

}  // namespace

FirstToken choose_first_token(const float *last_row, int32_t vocab) {
  FirstToken f;
  f.id = llm_argmax(last_row, vocab);
  f.p = llm_token_prob(last_row, vocab, f.id);
  return f;
}

bool run_qwen3_asr(orvikasr_session_result &result, const orvikasr_session &session, const FamilyOps &family, void *ctx,
                   const float *pcm, int32_t n_samples, const char *language) {
  const StepOps *steps = find<StepOps>(family);
  const TokenTexts *tt = find<TokenTexts>(family);
  if (steps == nullptr) return false;
  const StepOps &ops = *steps;
  if (!has_step_core(ops) || tt == nullptr || tt->token_text == nullptr) return false;
  const bool raon = ops.is_raon_speech != nullptr && ops.is_raon_speech(ctx) != 0;

  int32_t n_audio = 0, dim = 0;
  Malloced<float> audio;
  if (raon) {
    if (ops.raon_encode == nullptr) return false;
    audio.reset(ops.raon_encode(ctx, pcm, n_samples, &n_audio, &dim));
  } else {
    if (ops.compute_mel == nullptr || ops.run_encoder == nullptr) return false;
    int32_t n_mels = 0, n_frames = 0;
    Malloced<float> mel(ops.compute_mel(ctx, pcm, n_samples, &n_mels, &n_frames));
    if (!mel) return false;
    audio.reset(ops.run_encoder(ctx, mel.get(), n_mels, n_frames, &n_audio, &dim));
  }
  if (!audio || n_audio < 0 || dim < 1) return false;

  const PromptTokenizer tok{ctx, ops.tokenize, ops.tokenize_plain};
  std::vector<int32_t> ids;
  if (!tokenize_prompt(tok, qwen3_asr_prompt(session.ask, language, n_audio, raon), ids) || ids.empty()) {
    return false;
  }
  const int32_t pad = first_control_id(tok, "<|audio_pad|>");
  if (pad < 0) return false;
  const int32_t n_ids = static_cast<int32_t>(ids.size());

  Malloced<float> emb(ops.embed_tokens(ctx, ids.data(), n_ids));
  if (!emb) return false;
  int32_t placed = 0;
  for (int32_t i = 0; i < n_ids && placed < n_audio; ++i) {
    if (ids[static_cast<size_t>(i)] != pad) continue;
    std::memcpy(emb.get() + static_cast<size_t>(i) * dim, audio.get() + static_cast<size_t>(placed) * dim,
                sizeof(float) * static_cast<size_t>(dim));
    ++placed;
  }
  audio.reset();

  const int32_t budget = session.max_new_tokens >= 1 ? session.max_new_tokens : 512;
  const int64_t want = std::max<int64_t>(4096, static_cast<int64_t>(n_ids) + budget + 16);
  if (want > std::numeric_limits<int32_t>::max() || !ops.kv_init(ctx, static_cast<int32_t>(want))) return false;
  ops.kv_reset(ctx);

  int32_t rows = 0, vocab = 0;
  Malloced<float> logits(ops.run_llm_kv(ctx, emb.get(), n_ids, 0, &rows, &vocab));
  emb.reset();
  if (!logits || vocab < 1) return false;
  float *last = logits.get() + static_cast<size_t>(rows > 1 ? rows - 1 : 0) * static_cast<size_t>(vocab);

  const int32_t eos = first_control_id(tok, "<|im_end|>");
  // The Raon variant must not end before its first token.
  if (raon && eos >= 0 && eos < vocab) last[eos] = -std::numeric_limits<float>::infinity();

  const FirstToken first = choose_first_token(last, vocab);
  llm_greedy_config cfg;
  cfg.max_new_tokens = budget;
  cfg.eos_id = eos;
  cfg.n_vocab = vocab;
  const llm_greedy_result gen =
      llm_decode_greedy<void>(ctx, first.id, n_ids, ops.embed_tokens, ops.run_llm_kv, cfg, first.p);
  logits.reset();

  std::string text;
  std::vector<orvikasr_session_word> records;
  records.reserve(gen.tokens.size());
  bool after_marker = false;
  for (size_t i = 0; i < gen.tokens.size(); ++i) {
    const int32_t t = gen.tokens[i];
    if (t == eos) break;
    const char *piece_c = tt->token_text(ctx, t);
    if (piece_c == nullptr || piece_c[0] == '\0') continue;
    const std::string piece = piece_c;
    if (is_special_piece(piece)) continue;
    std::string bytes = core_bpe::token_to_bytes(piece);
    // "language <name>" written before the transcript: drop the marker and the
    // name.
    if (!raon && (bytes == "language" || after_marker)) {
      after_marker = bytes == "language";
      continue;
    }
    text += bytes;
    records.push_back({std::move(bytes), -1, -1, i < gen.probs.size() ? gen.probs[i] : -1.0f});
  }
  append_decoded_segment(result, n_samples, text, records);
  return true;
}

bool run_granite_speech(orvikasr_session_result &result, const orvikasr_session &session, const FamilyOps &family,
                        void *ctx, const float *pcm, int32_t n_samples, const char *language) {
  const StepOps *steps = find<StepOps>(family);
  const TokenTexts *tt = find<TokenTexts>(family);
  if (steps == nullptr) return false;
  const StepOps &ops = *steps;
  if (!has_step_core(ops) || ops.compute_mel == nullptr || ops.run_encoder == nullptr || ops.run_projector == nullptr ||
      tt == nullptr || tt->decode_tokens == nullptr) {
    return false;
  }
  int32_t a = 0, b = 0;
  Malloced<float> mel(ops.compute_mel(ctx, pcm, n_samples, &a, &b));
  if (!mel) return false;
  int32_t n_enc = 0, enc_dim = 0;
  Malloced<float> enc(ops.run_encoder(ctx, mel.get(), a, b, &n_enc, &enc_dim));
  mel.reset();
  if (!enc) return false;
  int32_t n_audio = 0, dim = 0;
  Malloced<float> proj(ops.run_projector(ctx, enc.get(), n_enc, enc_dim, &n_audio, &dim));
  enc.reset();
  if (!proj || n_audio < 0 || dim < 1) return false;

  const PromptTokenizer tok{ctx, ops.tokenize, ops.tokenize_plain};
  const GranitePrompt prompt =
      granite_speech_prompt(tok, ops.audio_token_id != nullptr ? ops.audio_token_id(ctx) : -1,
                            ops.eos_token_id != nullptr ? ops.eos_token_id(ctx) : -1, session.ask, language);
  if (prompt.prefix.empty() || prompt.suffix.empty()) return false;

  std::vector<int32_t> ids = prompt.prefix;
  ids.insert(ids.end(), static_cast<size_t>(n_audio), prompt.audio_id);
  ids.insert(ids.end(), prompt.suffix.begin(), prompt.suffix.end());
  const int32_t total = static_cast<int32_t>(ids.size());

  Malloced<float> emb(ops.embed_tokens(ctx, ids.data(), total));
  if (!emb) return false;
  std::memcpy(emb.get() + prompt.prefix.size() * static_cast<size_t>(dim), proj.get(),
              sizeof(float) * static_cast<size_t>(n_audio) * static_cast<size_t>(dim));
  proj.reset();

  const int32_t budget = session.max_new_tokens >= 1 ? session.max_new_tokens : 200;
  // Sized like Qwen3-ASR's cache so that a long prompt plus the budget fits.
  const int64_t want = std::max<int64_t>(4096, static_cast<int64_t>(total) + budget + 16);
  if (want > std::numeric_limits<int32_t>::max() || !ops.kv_init(ctx, static_cast<int32_t>(want))) return false;
  ops.kv_reset(ctx);

  int32_t vocab = 0;
  Malloced<float> logits(ops.run_llm_kv(ctx, emb.get(), total, 0, nullptr, &vocab));
  emb.reset();
  if (!logits || vocab < 1) return false;

  const FirstToken first = choose_first_token(logits.get(), vocab);
  llm_greedy_config cfg;
  cfg.max_new_tokens = budget;
  cfg.eos_id = prompt.end_id;
  cfg.n_vocab = vocab;
  const llm_greedy_result gen =
      llm_decode_greedy<void>(ctx, first.id, total, ops.embed_tokens, ops.run_llm_kv, cfg, first.p);
  logits.reset();

  std::vector<int32_t> kept;
  kept.reserve(gen.tokens.size());
  for (int32_t t : gen.tokens) {
    if (t != prompt.end_id) kept.push_back(t);
  }
  std::string text;
  if (char *decoded = tt->decode_tokens(ctx, kept.data(), static_cast<int32_t>(kept.size()))) {
    text = decoded;
    std::free(decoded);
  }
  std::vector<orvikasr_session_word> records;
  records.reserve(gen.tokens.size());
  for (size_t i = 0; i < gen.tokens.size(); ++i) {
    const int32_t t = gen.tokens[i];
    if (t == prompt.end_id) break;
    const char *piece = tt->token_text != nullptr ? tt->token_text(ctx, t) : nullptr;
    records.push_back({piece != nullptr ? core_bpe::token_to_bytes(piece) : std::string(), -1, -1,
                       i < gen.probs.size() ? gen.probs[i] : -1.0f});
  }
  append_decoded_segment(result, n_samples, text, records);
  return true;
}

}  // namespace orvikasr
