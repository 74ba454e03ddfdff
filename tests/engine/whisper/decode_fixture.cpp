/*
 * Builds a small synthetic vocabulary and puts it behind two kinds of decoder fixture. One fills a
 * context's vocabulary and a few model fields by hand, with logits supplied row by row; the other
 * is a tiny random model file carrying the same texts. Both get their token ids from the one list,
 * where a text's position is its id, so reordering it shifts the ids.
 */
#include "decode_fixture.hpp"

namespace decode_test {

std::vector<std::string> vocab_texts(int n_speakers, Ids& ids) {
  // Padding to 30 entries puts end-of-text at id 30 and start-of-transcript at 31; ids.eot and
  // ids.sot are not assigned here and must already agree.
  std::vector<std::string> v = {" hello", " world", "a",  "b", " ",  ",", " -",     " '",
                                "(",      " (",     "ab", "c", " x", "x", " hello,"};
  while (v.size() < 30) v.push_back("t" + std::to_string(v.size()));
  v.push_back("<|endoftext|>");
  v.push_back("<|startoftranscript|>");
  const auto& table = orvikasr::whisper_detail::language_table();
  std::vector<std::string> langs(table.size());
  // Placing by language id needs the table's ids to run from 0 without gaps.
  for (const auto& kv : table) langs[static_cast<size_t>(kv.second.id)] = "<|" + kv.first + "|>";
  for (const auto& l : langs) v.push_back(l);
  ids.translate = static_cast<int32_t>(v.size());
  for (const char* s :
       {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"}) {
    v.push_back(s);
  }
  ids.transcribe = ids.translate + 1;
  ids.solm = ids.translate + 2;
  ids.prev = ids.translate + 3;
  ids.nosp = ids.translate + 4;
  ids.nots = ids.translate + 5;
  ids.beg = static_cast<int32_t>(v.size());
  // Token beg + k stands for k * 0.02 s, so k = 1500 gives <|30.00|>.
  for (int k = 0; k <= 1500; ++k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", k * 0.02);
    v.push_back(buf);
  }
  ids.spk = static_cast<int32_t>(v.size());
  for (int k = 1; k <= n_speakers; ++k) v.push_back("<|speaker" + std::to_string(k) + "|>");
  ids.n_vocab = static_cast<int32_t>(v.size());
  return v;
}

VocabOnly::VocabOnly(int n_speakers, int n_audio_ctx) {
  const std::vector<std::string> texts = vocab_texts(n_speakers, ids);
  orvikasr::whisper_detail::Vocab& v = ctx.vocab;
  v.n_vocab = ids.n_vocab;
  for (size_t i = 0; i < texts.size(); ++i) {
    v.id_to_token[static_cast<int32_t>(i)] = texts[i];
    v.token_to_id[texts[i]] = static_cast<int32_t>(i);
  }
  v.token_eot = ids.eot;
  v.token_sot = ids.sot;
  v.token_translate = ids.translate;
  v.token_transcribe = ids.transcribe;
  v.token_solm = ids.solm;
  v.token_prev = ids.prev;
  v.token_nosp = ids.nosp;
  v.token_not = ids.nots;
  v.token_beg = ids.beg;
  v.multilingual = true;
  // Languages fill the ids strictly between start-of-transcript and translate.
  v.n_languages = ids.translate - ids.sot - 1;
  if (n_speakers > 0) {
    v.tiron_available = true;
    v.tiron_first_speaker_token = ids.spk;
    v.tiron_speaker_count = n_speakers;
  }
  ctx.model.hparams.n_vocab = ids.n_vocab;
  ctx.model.hparams.n_audio_ctx = n_audio_ctx;
  // A nonzero count keeps the decoder from treating the model as one without weights.
  ctx.model.n_loaded = 1;
}

void VocabOnly::set_row(const std::vector<float>& row) { state.logits = row; }

whisper_test::Dims tiny_dims(int n_vocab) {
  whisper_test::Dims d;
  d.n_vocab = n_vocab;
  d.n_audio_ctx = 1500;
  d.n_audio_state = 32;
  d.n_audio_head = 2;
  d.n_audio_layer = 1;
  d.n_text_ctx = 64;
  d.n_text_state = 32;
  d.n_text_head = 2;
  d.n_text_layer = 1;
  return d;
}

whisper_test::ModelFile tiny_model(int n_speakers, Ids& ids) {
  // Must come first: it fills ids.n_vocab, which sizes the model.
  const std::vector<std::string> texts = vocab_texts(n_speakers, ids);
  whisper_test::ModelFile f = whisper_test::random_model(tiny_dims(ids.n_vocab), 3);
  f.vocab = texts;
  return f;
}

}  // namespace decode_test
