// The narrow channels beside transcription: hot words, the side-model path of
// the families that take one, a copy of the CTC logits of the families that
// offer them for forced alignment, and the speaker-model wrappers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "families/family.h"
#include "orvikasr.h"
#include "session.h"
#include "speaker_embed.h"

namespace orvikasr {

using orvikasr::family::Slot;

namespace {

// Cuts the list at commas, trims spaces and tabs from both ends of each piece and drops the blank
// ones. For example "foo bar, ,baz " gives "foo bar" and "baz": the inner space stays, and the
// middle piece vanishes.
std::vector<std::string> split_hotwords(const std::string &list) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t comma = list.find(',', pos);
    std::string piece = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const size_t b = piece.find_first_not_of(" \t");
    // A piece of blanks only has no first non-blank character, so the length below is computed
    // only when both ends exist. For " ab " b is 1 and the last position is 2, which gives a
    // length of 2.
    if (b != std::string::npos) out.push_back(piece.substr(b, piece.find_last_not_of(" \t") - b + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The slot of the family the speaker-model entries open.
Slot session_embedder_slot() {
  // The first slot in table order whose descriptor has the flag wins. kCount means that no such
  // family exists, and callers must test for it before they look up an operations table.
  for (int32_t i = 0; i < orvikasr::family::kSlotCount; ++i) {
    const Slot slot = static_cast<Slot>(i);
    if (orvikasr::family::descriptor(slot).session_embedder) return slot;
  }
  return Slot::kCount;
}

// Passed to the family as the size of the caller's output buffer, so it has to agree with the 192
// floats the entry promises.
constexpr int32_t kSessionEmbeddingCapacity = 192;

}  // namespace

extern "C" {

// Stores the list and the boost on the session first, then hands them to the open model if its
// family takes hot words. It returns 0 even when no model took them; -1 means a null session or an
// exception.
int32_t orvikasr_session_set_hotwords(orvikasr_session *session, const char *hotwords, float boost) {
  if (session == nullptr) return -1;
  try {
    session->hotwords = hotwords != nullptr ? hotwords : "";
    // Zero, a negative value and NaN all fail this comparison and select the default of 1.5.
    session->hotword_boost = boost > 0.0f ? boost : 1.5f;
    const Slot slot = session->filled_slot();
    const bool takes = slot != Slot::kCount && orvikasr::family::descriptor(slot).takes_hotwords;
    void *ctx = takes ? session->ctx(slot) : nullptr;
    const auto *settings = orvikasr::family::find<orvikasr::family::CallSettings>(takes ? session->ops(slot) : nullptr);
    if (ctx != nullptr && settings != nullptr && settings->set_hotwords != nullptr) {
      // An empty list is still passed on, as a null array with count 0, so the family hears of the
      // change and not only the session.
      if (session->hotwords.empty()) {
        settings->set_hotwords(ctx, nullptr, 0, 0.0f);
      } else {
        // The pointer array below refers into these strings, so words must stay alive and
        // unchanged until the call returns.
        const std::vector<std::string> words = split_hotwords(session->hotwords);
        std::vector<const char *> ptrs;
        ptrs.reserve(words.size());
        for (const auto &w : words) ptrs.push_back(w.c_str());
        settings->set_hotwords(ctx, ptrs.data(), static_cast<int32_t>(ptrs.size()), session->hotword_boost);
      }
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

// Returns 0 when there is nothing to do: no model is filled in, the family takes no side file, or
// it has no setter. Only a null argument, or a family whose descriptor marks its result as used,
// can give another value.
int32_t orvikasr_session_set_codec_path(orvikasr_session *session, const char *path) {
  if (session == nullptr || path == nullptr) return -1;
  const Slot slot = session->filled_slot();
  if (slot == Slot::kCount) return 0;
  const orvikasr::family::CodecTaker &taker = orvikasr::family::descriptor(slot).codec;
  if (!taker.takes) return 0;
  const auto *setup = orvikasr::family::find<orvikasr::family::SetupOps>(session->ops(slot));
  if (setup == nullptr || setup->set_side_file == nullptr) return 0;
  const int32_t rc = setup->set_side_file(session->ctx(slot), taker.kind, path);
  return taker.result_used ? rc : 0;
}

// Runs the family's CTC model over the samples and returns a malloc'ed copy of the logits, which
// the caller must free. Null means failure, and the four outputs are then left unwritten.
float *orvikasr_session_wav2vec2_logits_copy(orvikasr_session *session, const float *pcm, int32_t n_samples,
                                             int32_t *out_frames, int32_t *out_vocab, int32_t *out_pad_id,
                                             float *out_frame_dur) {
  if (session == nullptr || pcm == nullptr || n_samples <= 0 || out_frames == nullptr || out_vocab == nullptr ||
      out_pad_id == nullptr || out_frame_dur == nullptr) {
    return nullptr;
  }
  const Slot slot = session->filled_slot();
  if (slot == Slot::kCount || !orvikasr::family::descriptor(slot).ctc_logits_copy) return nullptr;
  // The scan over all samples comes after the cheap checks, and before the model sees the audio.
  if (!orvikasr_session_detail::refuse_unless_finite(pcm, n_samples)) return nullptr;
  const void *model = session->ctx(slot);
  const auto *ctc = orvikasr::family::find<orvikasr::family::CtcModelOps>(session->ops(slot));
  if (model == nullptr || ctc == nullptr || ctc->logits == nullptr || ctc->info == nullptr) return nullptr;
  try {
    const std::vector<float> logits = ctc->logits(model, pcm, n_samples, session->n_threads);
    const orvikasr::family::CtcModelInfo info = ctc->info(model);
    const size_t v = info.vocab_size > 0 ? static_cast<size_t>(info.vocab_size) : 0;
    // The zero test must stand before the remainder, which would otherwise divide by zero. The
    // logits have to form whole frames: 3200 values with a vocabulary of 32 are 100 frames, while
    // 3210 values are refused.
    if (logits.empty() || v == 0 || logits.size() % v != 0) return nullptr;
    // The buffer comes from malloc and not from a vector because it crosses the C interface and
    // outlives this call.
    auto *out = static_cast<float *>(std::malloc(logits.size() * sizeof(float)));
    if (out == nullptr) return nullptr;
    std::memcpy(out, logits.data(), logits.size() * sizeof(float));
    double hop = 1.0;
    // The product of the strides is the number of samples one frame advances. Strides of 5, 2, 2,
    // 2, 2, 2 and 2 give 320 samples, which at 16000 samples a second is a frame duration of 0.02
    // s.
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

// The returned handle is the family's own context under another type, with no wrapper around it.
// Null means that no family is available or that its open function gave null.
orvikasr_titanet *orvikasr_titanet_init(const char *model_path, int32_t n_threads) {
  const Slot slot = session_embedder_slot();
  const orvikasr::family::FamilyOps *ops = slot != Slot::kCount ? orvikasr::family::ops(slot) : nullptr;
  if (ops == nullptr || ops->open == nullptr) {
    std::fprintf(stderr, "orvikasr: no speaker-embedding family is built into this engine\n");
    return nullptr;
  }
  orvikasr::family::OpenArgs args;
  args.model_path = model_path;
  args.n_threads = n_threads;
  return static_cast<orvikasr_titanet *>(ops->open(args));
}

void orvikasr_titanet_free(orvikasr_titanet *ctx) {
  // The handle does not record its family, so the slot is looked up again. This works because
  // init, free and embed all use the same search over the descriptors.
  const Slot slot = session_embedder_slot();
  const orvikasr::family::FamilyOps *ops = slot != Slot::kCount ? orvikasr::family::ops(slot) : nullptr;
  if (ctx != nullptr && ops != nullptr && ops->free != nullptr) ops->free(ctx);
}

// The caller's buffer holds 192 floats: a model with a larger dimension is
// refused by the family instead of overrunning it.
int32_t orvikasr_titanet_embed(orvikasr_titanet *ctx, const float *pcm, int32_t n_samples, float *out192) {
  const Slot slot = session_embedder_slot();
  const auto *embed = orvikasr::family::find<orvikasr::family::SpeakerEmbedOps>(
      slot != Slot::kCount ? orvikasr::family::ops(slot) : nullptr);
  // A null handle or a family without an embed function gives 0; otherwise the family's own return
  // value is passed through.
  if (ctx == nullptr || embed == nullptr || embed->embed == nullptr) return 0;
  return embed->embed(ctx, pcm, n_samples, out192, kSessionEmbeddingCapacity);
}

void orvikasr_speaker_db_free(orvikasr_speaker_db *db) { speaker_db_free(reinterpret_cast<speaker_db *>(db)); }

int32_t orvikasr_speaker_db_count(orvikasr_speaker_db *db) {
  return speaker_db_count(reinterpret_cast<const speaker_db *>(db));
}

// Returns the score of the matched speaker, or -1 when there is no match, in which case name_out
// is not touched. The name can be left out by passing a null buffer or a size of 0.
float orvikasr_speaker_db_match(orvikasr_speaker_db *db, const float *embedding, int32_t dim, char *name_out,
                                int32_t name_size, float threshold) {
  float score = -1.0f;
  const char *name = speaker_db_match(reinterpret_cast<const speaker_db *>(db), embedding, dim, &score, threshold);
  if (name == nullptr) return -1.0f;
  if (name_out != nullptr && name_size > 0) {
    // One byte is kept for the terminator, so a longer name is cut: with a size of 4, "Maria"
    // becomes "Mar". With a size of 1 only the terminator is written.
    const size_t n = std::min(std::strlen(name), static_cast<size_t>(name_size - 1));
    std::memcpy(name_out, name, n);
    name_out[n] = '\0';
  }
  return score;
}

// Kept as an entry that loads nothing: it prints where to turn instead and returns null.
orvikasr_speaker_db *orvikasr_speaker_db_load(void) {
  std::fputs(
      "orvikasr: orvikasr_speaker_db_load was removed (#266): open 1:N "
      "identification is\n"
      "  unsupported. Use orvikasr_speaker_db_open(dir, "
      "expected_names_csv, consent_attested)\n",
      stderr);
  return nullptr;
}

// The arguments are ignored and nothing is stored; each call prints the message and returns 2.
int32_t orvikasr_speaker_db_enroll(orvikasr_speaker_db *db, const char *name, const float *embedding, int32_t dim) {
  std::fputs(
      "orvikasr: orvikasr_speaker_db_enroll was removed (#266): "
      "enrollment requires a consent\n"
      "  attestation. Use orvikasr_speaker_db_enroll2(dir, name, emb, "
      "dim, consent_attested)\n",
      stderr);
  return 2;
}

}  // extern "C"

}  // namespace orvikasr
