#include "families/voxtral/voxtral_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "output_convert.h"
#include "prompts.h"
#include "result_assembly.h"
#include "step_driver.h"

namespace orvikasr {

namespace voxtral_driver {
namespace {

// A prompt's token ids, embedded (rows of `hidden` floats); false on failure.
bool embed_prompt(void* ctx, const llm_step_ops& ops, const Prompt& prompt, size_t row, std::vector<float>& out,
                  int32_t& count) {
  std::vector<int32_t> ids;
  if (!tokenize_prompt(PromptTokenizer{ctx, ops.tokenize, ops.tokenize_plain}, prompt, ids)) return false;
  count = static_cast<int32_t>(ids.size());
  if (count == 0) return true;
  Malloced<float> emb(ops.embed_tokens(ctx, ids.data(), count));
  if (!emb) return false;
  out.assign(emb.get(), emb.get() + row * static_cast<size_t>(count));
  return true;
}

}  // namespace
}  // namespace voxtral_driver

Prompt voxtral_prefix() { return {control_piece("<s>[INST][BEGIN_AUDIO]")}; }

Prompt voxtral_suffix(const std::string& ask, const std::string& language) {
  if (!ask.empty()) return {control_piece("[/INST]"), plain_piece(ask)};
  return {control_piece("[/INST]"), plain_piece("lang:" + (language.empty() ? std::string("en") : language)),
          control_piece("[TRANSCRIBE]")};
}

void emit_token_piece(const char* (*token_text)(void*, int32_t, int32_t*), void* ctx, int32_t id, std::string& text,
                      std::vector<orvikasr_session_word>& records, float p) {
  int32_t len = 0;
  const char* bytes = token_text != nullptr ? token_text(ctx, id, &len) : nullptr;
  std::string piece;
  if (bytes != nullptr && len > 0) {
    piece.reserve(static_cast<size_t>(len));
    for (int32_t i = 0; i < len; ++i) {
      if (i + 2 < len && static_cast<unsigned char>(bytes[i]) == 0xE2 &&
          static_cast<unsigned char>(bytes[i + 1]) == 0x96 && static_cast<unsigned char>(bytes[i + 2]) == 0x81) {
        piece += ' ';
        i += 2;
      } else {
        piece += bytes[i];
      }
    }
  }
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

  const size_t row = static_cast<size_t>(hidden);
  int32_t n_prefix = 0, n_suffix = 0;
  std::vector<float> prefix, suffix;
  if (!voxtral_driver::embed_prompt(ctx, ops, voxtral_prefix(), row, prefix, n_prefix)) return nullptr;
  if (!voxtral_driver::embed_prompt(ctx, ops, voxtral_suffix(ask, language), row, suffix, n_suffix)) return nullptr;

  const int32_t n_total = n_prefix + n_audio + n_suffix;
  std::vector<float> matrix(static_cast<size_t>(n_total) * row);
  std::copy(prefix.begin(), prefix.end(), matrix.begin());
  std::memcpy(matrix.data() + row * static_cast<size_t>(n_prefix), audio.get(),
              sizeof(float) * row * static_cast<size_t>(n_audio));
  std::copy(suffix.begin(), suffix.end(), matrix.begin() + static_cast<ptrdiff_t>(row * (n_prefix + n_audio)));
  audio.reset();

  if (!ops.kv_init(ctx, n_total + 528)) return nullptr;
  ops.kv_reset(ctx);
  int32_t rows = 0, vocab = 0;
  Malloced<float> logits(ops.run_llm_kv(ctx, matrix.data(), n_total, 0, &rows, &vocab));
  if (!logits || vocab <= 0) return nullptr;
  std::vector<float>().swap(matrix);

  std::string text;
  text.reserve(512);
  std::vector<orvikasr_session_word> records;
  records.reserve(64);
  int32_t n_past = n_total;
  int32_t emitted = 0;
  const float* last = logits.get() + static_cast<size_t>(rows > 1 ? rows - 1 : 0) * static_cast<size_t>(vocab);
  for (;;) {
    if (!llm_logits_usable(last, vocab)) {
      llm_report_not_finite("voxtral", static_cast<size_t>(emitted));
      break;
    }
    const int32_t tok = llm_argmax(last, vocab);
    const float p = llm_token_prob(last, vocab, tok);
    logits.reset();
    if (tok == ops.eos_id) break;
    emit_token_piece(ops.token_text, ctx, tok, text, records, p);
    if (++emitted >= 512) break;
    Malloced<float> e(ops.embed_tokens(ctx, &tok, 1));
    if (!e) break;
    int32_t r = 0;
    logits.reset(ops.run_llm_kv(ctx, e.get(), 1, n_past, &r, &vocab));
    if (!logits || vocab <= 0) break;
    n_past += 1;
    last = logits.get() + static_cast<size_t>(r > 1 ? r - 1 : 0) * static_cast<size_t>(vocab);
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
