// The narrow channels beside transcription: hot words, the side-model path of
// the speech-synthesis families, a copy of the CTC logits of wav2vec2-style
// models for forced alignment, and the speaker-model wrappers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvikasr.h"
#include "session.h"

using orvikasr_family::FamilyOps;
using orvikasr_family::SideFile;
using orvikasr_family::Slot;

namespace {

std::vector<std::string> split_hotwords(const std::string& list) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t comma = list.find(',', pos);
    std::string piece = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const size_t b = piece.find_first_not_of(" \t");
    if (b != std::string::npos) out.push_back(piece.substr(b, piece.find_last_not_of(" \t") - b + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

extern "C" {

int32_t orvikasr_session_set_hotwords(orvikasr_session* session, const char* hotwords, float boost) {
  if (session == nullptr) return -1;
  try {
    session->hotwords = hotwords != nullptr ? hotwords : "";
    session->hotword_boost = boost > 0.0f ? boost : 1.5f;
    void* ctx = session->ctx(Slot::parakeet);
    const FamilyOps* ops = session->ops(Slot::parakeet);
    if (ctx != nullptr && ops != nullptr && ops->set_hotwords != nullptr) {
      if (session->hotwords.empty()) {
        ops->set_hotwords(ctx, nullptr, 0, 0.0f);
      } else {
        const std::vector<std::string> words = split_hotwords(session->hotwords);
        std::vector<const char*> ptrs;
        ptrs.reserve(words.size());
        for (const auto& w : words) ptrs.push_back(w.c_str());
        ops->set_hotwords(ctx, ptrs.data(), static_cast<int32_t>(ptrs.size()), session->hotword_boost);
      }
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t orvikasr_session_set_codec_path(orvikasr_session* session, const char* path) {
  if (session == nullptr || path == nullptr) return -1;
  struct Taker {
    Slot slot;
    SideFile kind;
    bool result_used;
  };
  static const Taker kTakers[] = {
      {Slot::qwen3_tts, SideFile::kCodec, true},      {Slot::moss_tts, SideFile::kCodec, true},
      {Slot::moss_tts_local, SideFile::kCodec, true}, {Slot::omnivoice, SideFile::kTokenizer, true},
      {Slot::orpheus, SideFile::kCodec, true},        {Slot::mimo_asr, SideFile::kTokenizer, true},
      {Slot::chatterbox, SideFile::kS3gen, true},     {Slot::tada, SideFile::kCodec, true},
      {Slot::outetts, SideFile::kCodec, true},        {Slot::zonos_tts, SideFile::kCodec, false},
      {Slot::dia_tts, SideFile::kCodec, false},       {Slot::irodori_tts, SideFile::kCodec, true},
      {Slot::indextts, SideFile::kVocoder, true},
  };
  for (const Taker& t : kTakers) {
    void* ctx = session->ctx(t.slot);
    if (ctx == nullptr) continue;
    const FamilyOps* ops = session->ops(t.slot);
    if (ops == nullptr || ops->set_side_file == nullptr) return 0;
    const int32_t rc = ops->set_side_file(ctx, t.kind, path);
    return t.result_used ? rc : 0;
  }
  return 0;
}

float* orvikasr_session_wav2vec2_logits_copy(orvikasr_session* session, const float* pcm, int32_t n_samples,
                                             int32_t* out_frames, int32_t* out_vocab, int32_t* out_pad_id,
                                             float* out_frame_dur) {
  if (session == nullptr || pcm == nullptr || n_samples <= 0 || out_frames == nullptr || out_vocab == nullptr ||
      out_pad_id == nullptr || out_frame_dur == nullptr) {
    return nullptr;
  }
  const void* model = session->ctx(Slot::wav2vec2);
  const FamilyOps* ops = session->ops(Slot::wav2vec2);
  if (model == nullptr || ops == nullptr || ops->ctc_model_logits == nullptr || ops->ctc_model_info == nullptr) {
    return nullptr;
  }
  if (session->backend != "wav2vec2" && session->backend != "data2vec" && session->backend != "hubert") return nullptr;
  try {
    const std::vector<float> logits = ops->ctc_model_logits(model, pcm, n_samples, session->n_threads);
    const orvikasr_family::Wav2vec2Info info = ops->ctc_model_info(model);
    const size_t v = info.vocab_size > 0 ? static_cast<size_t>(info.vocab_size) : 0;
    if (logits.empty() || v == 0 || logits.size() % v != 0) return nullptr;
    auto* out = static_cast<float*>(std::malloc(logits.size() * sizeof(float)));
    if (out == nullptr) return nullptr;
    std::memcpy(out, logits.data(), logits.size() * sizeof(float));
    double hop = 1.0;
    for (int32_t s : info.conv_strides) hop *= static_cast<double>(s);
    *out_frames = static_cast<int32_t>(logits.size() / v);
    *out_vocab = info.vocab_size;
    *out_pad_id = info.pad_id;
    *out_frame_dur = static_cast<float>(hop / 16000.0);
    return out;
  } catch (...) {
    return nullptr;
  }
}

orvikasr_titanet* orvikasr_titanet_init(const char* model_path, int32_t n_threads) {
  const orvikasr_family::SpeakerOps* ops = orvikasr_family::speaker_ops();
  if (ops == nullptr || ops->titanet_init == nullptr) {
    std::fprintf(stderr, "orvikasr: the titanet family is not built into this engine\n");
    return nullptr;
  }
  return static_cast<orvikasr_titanet*>(ops->titanet_init(model_path, n_threads));
}

void orvikasr_titanet_free(orvikasr_titanet* ctx) {
  const orvikasr_family::SpeakerOps* ops = orvikasr_family::speaker_ops();
  if (ctx != nullptr && ops != nullptr && ops->titanet_free != nullptr) ops->titanet_free(ctx);
}

int32_t orvikasr_titanet_embed(orvikasr_titanet* ctx, const float* pcm, int32_t n_samples, float* out192) {
  const orvikasr_family::SpeakerOps* ops = orvikasr_family::speaker_ops();
  if (ctx == nullptr || ops == nullptr || ops->titanet_embed == nullptr) return -1;
  return ops->titanet_embed(ctx, pcm, n_samples, out192);
}

void orvikasr_speaker_db_free(orvikasr_speaker_db* db) {
  const orvikasr_family::SpeakerOps* ops = orvikasr_family::speaker_ops();
  if (db != nullptr && ops != nullptr && ops->db_free != nullptr) ops->db_free(db);
}

int32_t orvikasr_speaker_db_count(orvikasr_speaker_db* db) {
  const orvikasr_family::SpeakerOps* ops = orvikasr_family::speaker_ops();
  if (db == nullptr || ops == nullptr || ops->db_count == nullptr) return 0;
  return ops->db_count(db);
}

float orvikasr_speaker_db_match(orvikasr_speaker_db* db, const float* embedding, int32_t dim, char* name_out,
                                int32_t name_size, float threshold) {
  const orvikasr_family::SpeakerOps* ops = orvikasr_family::speaker_ops();
  if (ops == nullptr || ops->db_match == nullptr) return -1.0f;
  float score = -1.0f;
  const char* name = ops->db_match(db, embedding, dim, &score, threshold);
  if (name == nullptr) return -1.0f;
  if (name_out != nullptr && name_size > 0) {
    const size_t n = std::min(std::strlen(name), static_cast<size_t>(name_size - 1));
    std::memcpy(name_out, name, n);
    name_out[n] = '\0';
  }
  return score;
}

orvikasr_speaker_db* orvikasr_speaker_db_load(void) {
  std::fputs(
      "orvikasr: orvikasr_speaker_db_load was removed (#266): open 1:N identification is\n"
      "  unsupported. Use orvikasr_speaker_db_open(dir, expected_names_csv, consent_attested)\n",
      stderr);
  return nullptr;
}

int32_t orvikasr_speaker_db_enroll(orvikasr_speaker_db* db, const char* name, const float* embedding, int32_t dim) {
  std::fputs(
      "orvikasr: orvikasr_speaker_db_enroll was removed (#266): enrollment requires a consent\n"
      "  attestation. Use orvikasr_speaker_db_enroll2(dir, name, emb, dim, consent_attested)\n",
      stderr);
  return 2;
}

}  // extern "C"
