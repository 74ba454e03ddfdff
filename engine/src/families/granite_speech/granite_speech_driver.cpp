/*
 * Transcribes one stretch of PCM by chaining the family's step functions: mel, encoder and
 * projector run first, and the projected rows stand in for a run of audio token ids inside the
 * prompt. granite_speech_prompt settles the wording and ids without looking at the audio, and
 * run_granite_speech puts the audio run between its two halves. The steps share the opaque ctx,
 * and each intermediate buffer is released as soon as the step after it has read it. The generated
 * ids then feed both the text and the per-token records of a single segment.
 */
#include "families/granite_speech/granite_speech_driver.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/decoding/llm_decode_loops.h"
#include "core/text/bpe.h"
#include "language_names.h"
#include "session.h"
#include "step_driver.h"

namespace orvikasr {

using orvikasr::family::FamilyOps;
using orvikasr::family::find;
using orvikasr::family::StepOps;
using orvikasr::family::TokenTexts;

// A negative id means the caller has none, and the default here takes its place. The ask wins over
// the language, and with neither a fixed wording is used. The audio id itself picks the prompt
// form: the default 100352 is not below 50000, so it takes the first branch.
GranitePrompt granite_speech_prompt(const PromptTokenizer &tok, int32_t audio_token_id, int32_t eos_token_id,
                                    const std::string &ask, const char *language) {
  GranitePrompt g;
  g.audio_id = audio_token_id < 0 ? 100352 : audio_token_id;
  g.end_id = eos_token_id < 0 ? 100257 : eos_token_id;
  std::optional<std::string> user;
  if (!ask.empty()) {
    user = ask;
  } else if (language_usable(language)) {
    user = "can you transcribe the speech into " + language_name_for_code(language) + "?";
  }
  auto build = [&](const Prompt &prompt, std::vector<int32_t> &out) {
    // A half-built list is emptied, which run_granite_speech reads as a failure.
    if (!tokenize_prompt(tok, prompt, out)) out.clear();
  };
  if (g.audio_id >= 50000) {
    g.prefix = {6584, 25, 220};
    if (user) {
      build({plain_piece(*user + "\nASSISTANT:")}, g.suffix);
    } else {
      // These ids are used as they stand, so this case makes no tokenizer call.
      g.suffix = {4919, 499, 1380, 3191, 279, 8982, 1139, 264, 5439, 3645, 30, 198, 36660, 3931, 2891, 25};
    }
  } else {
    build({control_piece("<|start_of_role|>"), plain_piece("user"), control_piece("<|end_of_role|>")}, g.prefix);
    const std::string text = user ? *user : std::string("can you transcribe the speech into a written format?");
    build({plain_piece(text), control_piece("<|end_of_text|>"), plain_piece("\n"), control_piece("<|start_of_role|>"),
           plain_piece("assistant"), control_piece("<|end_of_role|>")},
          g.suffix);
  }
  return g;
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
  // One placeholder for each projected row: after a 3-id prefix, 50 rows take positions 3 to 52
  // and the suffix starts at 53.
  ids.insert(ids.end(), static_cast<size_t>(n_audio), prompt.audio_id);
  ids.insert(ids.end(), prompt.suffix.begin(), prompt.suffix.end());

  const int32_t budget = session.max_new_tokens >= 1 ? session.max_new_tokens : 200;
  // Sized like Qwen3-ASR's cache so that a long prompt plus the budget fits.
  const int64_t want = std::max<int64_t>(4096, static_cast<int64_t>(ids.size()) + budget + 16);
  llm_greedy_config cfg;
  cfg.max_new_tokens = budget;
  cfg.eos_id = prompt.end_id;
  cfg.tag = "granite_speech";
  // The projector rows follow the prefix.
  const llm_prompt spliced{ids, prompt.audio_id, prompt.prefix.size(), proj.get(), n_audio, dim};
  llm_greedy_result gen;
  if (!llm_prompt_greedy(ctx, prompt_steps(ops), spliced, want, cfg, gen)) return false;
  proj.reset();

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
    // The records stop at the first end token, whereas the text above merely leaves end tokens
    // out.
    if (t == prompt.end_id) break;
    const char *piece = tt->token_text != nullptr ? tt->token_text(ctx, t) : nullptr;
    // A token beyond the end of gen.probs gets -1 instead of a read out of range.
    records.push_back({piece != nullptr ? core_bpe::token_to_bytes(piece) : std::string(), -1, -1,
                       i < gen.probs.size() ? gen.probs[i] : -1.0f});
  }
  append_decoded_segment(result, n_samples, text, records);
  return true;
}

}  // namespace orvikasr
