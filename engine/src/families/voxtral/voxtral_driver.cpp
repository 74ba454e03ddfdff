/*
 * Runs one utterance through the step functions in `ops`, passing each stage's malloc'd output to
 * the next: mel, audio rows, a spliced id list, then greedy tokens. Several steps are checked for
 * null up front, so a missing one ends the call before any audio work. The prompt builders and the
 * piece writer are plain functions that hold no state. The caller owns the returned result.
 */
#include "families/voxtral/voxtral_driver.h"

#include <cstdlib>
#include <memory>

#include "core/text/spm.h"
#include "output_convert.h"
#include "prompts.h"
#include "result_assembly.h"
#include "step_driver.h"

namespace orvikasr {

Prompt voxtral_prefix() { return {control_piece("<s>[INST][BEGIN_AUDIO]")}; }

Prompt voxtral_suffix(const std::string& ask, const std::string& language) {
  // A non-empty ask replaces the language hint and the transcribe marker together, so `language`
  // is then ignored.
  if (!ask.empty()) return {control_piece("[/INST]"), plain_piece(ask)};
  return {control_piece("[/INST]"), plain_piece("lang:" + (language.empty() ? std::string("en") : language)),
          control_piece("[TRANSCRIBE]")};
}

void emit_token_piece(const char* (*token_text)(void*, int32_t, int32_t*), void* ctx, int32_t id, std::string& text,
                      std::vector<orvikasr_session_word>& records, float p) {
  int32_t len = 0;
  const char* bytes = token_text != nullptr ? token_text(ctx, id, &len) : nullptr;
  // `len` stays 0 when there is no text callback, so the null `bytes` isn't read. An empty piece
  // still adds a record, which keeps one record per emitted token.
  std::string piece = len > 0 ? core_spm::marks_to_spaces(bytes, static_cast<size_t>(len)) : std::string();
  text += piece;
  records.push_back({std::move(piece), -1, -1, p});
}

orvikasr_session_result* voxtral_transcribe_via_ops(void* ctx, const llm_step_ops& ops, const float* pcm,
                                                    int32_t n_samples, const std::string& language,
                                                    const std::string& ask) {
  if (ops.compute_mel == nullptr || ops.run_encoder == nullptr || ops.embed_tokens == nullptr ||
      ops.run_llm_kv == nullptr || ops.kv_init == nullptr || ops.kv_reset == nullptr) {
    return nullptr;
  }
  int32_t n_mels = 0, n_frames = 0;
  Malloced<float> mel(ops.compute_mel(ctx, pcm, n_samples, &n_mels, &n_frames));
  if (!mel) return nullptr;
  int32_t n_audio = 0, hidden = 0;
  Malloced<float> audio(ops.run_encoder(ctx, mel.get(), n_mels, n_frames, &n_audio, &hidden));
  mel.reset();
  if (!audio || n_audio < 0 || hidden < 1) return nullptr;

  // The prefix, a row for each audio embedding, the suffix.
  const PromptTokenizer tok{ctx, ops.tokenize, ops.tokenize_plain};
  std::vector<int32_t> ids, suffix;
  if (!tokenize_prompt(tok, voxtral_prefix(), ids) || !tokenize_prompt(tok, voxtral_suffix(ask, language), suffix)) {
    return nullptr;
  }
  const size_t n_prefix = ids.size();
  // The audio id is repeated once per encoder row. With 3 prefix ids and 100 rows, the audio takes
  // positions 3 to 102, and `n_prefix` marks its start.
  ids.insert(ids.end(), static_cast<size_t>(n_audio), ops.audio_token_id);
  ids.insert(ids.end(), suffix.begin(), suffix.end());

  // At most 512 tokens, the end token not among them.
  llm_greedy_config cfg;
  cfg.max_new_tokens = 512;
  cfg.eos_id = ops.eos_id;
  cfg.tag = "voxtral";
  const llm_prompt spliced{ids, ops.audio_token_id, n_prefix, audio.get(), n_audio, hidden};
  const llm_steps steps{ops.embed_tokens, ops.run_llm_kv, ops.kv_init, ops.kv_reset};
  llm_greedy_result gen;
  // The extra 528 positions hold the 512 new tokens with 16 to spare. `audio` must live until this
  // call returns, because `spliced` points into it.
  if (!llm_prompt_greedy(ctx, steps, spliced, static_cast<int64_t>(ids.size()) + 528, cfg, gen)) return nullptr;
  audio.reset();

  std::string text;
  text.reserve(512);
  std::vector<orvikasr_session_word> records;
  records.reserve(64);
  for (size_t i = 0; i < gen.tokens.size() && gen.tokens[i] != ops.eos_id; ++i) {
    emit_token_piece(ops.token_text, ctx, gen.tokens[i], text, records, gen.probs[i]);
  }

  auto* result = new orvikasr_session_result;
  orvikasr_session_segment seg;
  seg.text = std::move(text);
  seg.t0 = 0;
  seg.t1 = duration_cs(n_samples);
  seg.words = group_tokens_into_words(records);
  result->segments.push_back(std::move(seg));
  return result;
}

}  // namespace orvikasr
