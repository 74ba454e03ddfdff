// Scripted model families for the session tests. One table of operations,
// installed into every family slot of the registry by FakeFamilies, records
// every call (with its arguments) in a shared log and answers from a script
// the test fills in. Contexts remember their slot, so the close order and
// the arguments of every open can be checked.
//
// The step interface is a toy decoder: the control tokeniser knows a few
// special-token texts (ids 1000 and up) and maps every other byte to its
// value; the plain tokeniser maps every byte to its value. Embedding rows
// hold the id in their first column, audio rows 5000 + row index, and each
// decoder run returns logits that peak at the next token of `generation`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "family_registry.h"

namespace fake {

using orvikasr::family::Slot;

struct OpenRecord {
  Slot slot;
  std::string model_path;
  std::optional<int32_t> n_threads, verbosity;
  std::optional<bool> use_gpu, flash_attn;
  orvikasr::family::OpenArgs::Sampling tada;
  std::optional<int32_t> chunk_ms, tail_pad_ms;
  std::string tokenizer_path;
};

struct LlmRun {
  int32_t count = 0;
  int32_t n_past = 0;
  std::vector<float> first_column;  // one value per embedding row
};

struct World {
  std::mutex mu;
  std::vector<std::string> log;    // "<slot>.<call>(<args>)"
  std::vector<std::string> frees;  // slot names in the order freed
  std::vector<OpenRecord> opens;

  // Open and side files.
  bool open_fails = false;
  std::function<void()> during_open;   // runs inside open (after recording)
  std::map<int32_t, int32_t> side_rc;  // SideFile -> result (default 0)

  // One-call entries: scripted per call, defaults when the queue is empty.
  std::deque<std::optional<std::string>> texts;
  std::deque<std::optional<orvikasr::family::TimedOutput>> timed;
  std::deque<std::optional<orvikasr::family::ScoredOutput>> scored;
  std::function<std::optional<orvikasr::family::TimedOutput>(const float*, int32_t, int64_t)> on_timed;
  std::function<char*(const float*, int32_t)> on_text;
  std::map<int32_t, std::string> pieces;  // token_text / token_bytes
  int32_t lang_en = 0, lang_ru = 4, lang_de = 2;

  // Whisper.
  int32_t whisper_rc = 0;
  int32_t whisper_eot = 50257;
  std::vector<orvikasr::family::RunSegment> whisper_out;
  std::vector<std::vector<std::string>> whisper_token_texts;  // storage for token texts

  // wav2vec2-style model.
  orvikasr::family::CtcModelInfo w2v_info;
  std::vector<float> w2v_logits;
  std::vector<orvikasr::family::CtcToken> w2v_tokens;
  int32_t w2v_beam_width = -1;  // the width the last decode was given

  // Canary-CTC.
  int32_t ctc_rc = 0;
  std::optional<orvikasr::family::CtcDecodeOutput> ctc_out;
  int32_t ctc_frame_cs = 8;

  // Voxtral 4B stream.
  int32_t stream_feed_rc = 0, stream_flush_rc = 1;
  std::string stream_text;
  double stream_start = 0.0, stream_end = 0.0;

  // Step interface.
  bool raon = false;
  int32_t dim = 4;
  int32_t n_audio = 3;
  int32_t vocab = 2048;
  bool mel_fails = false, kv_ok = true;
  int32_t audio_token_id = 100352, eos_token_id = 100257;
  std::vector<int32_t> generation;  // next-token plan: [0] from the prefill, then one per step
  int32_t run_fail_at = -1;         // index of the decoder run that fails
  int32_t rows = 1;                 // score rows every decoder run says it hands back
  int32_t poison_at = -1;           // index of the decoder run whose planned token scores `poison`
  float poison = 0.0f;
  std::vector<LlmRun> llm_runs;
  std::vector<std::pair<std::string, bool>> tokenized;  // (text, control)
  std::string decoded;                                  // granite decode_tokens text

  // Parakeet.
  bool japanese = false;
  std::vector<orvikasr::family::Segment> segments;
  std::optional<orvikasr::family::LongFormOptions> last_opts;

  void clear_log() {
    std::lock_guard<std::mutex> l(mu);
    log.clear();
  }
  std::vector<std::string> calls();  // a copy of the log
  bool logged(const std::string& entry);
};

World& world();

// The fake table and its step interface.
const orvikasr::family::FamilyOps& ops();
const orvikasr::family::StepOps& steps();

// Installs the fake table into every slot and resets the world; puts the
// previous tables back when destroyed.
class FakeFamilies {
 public:
  FakeFamilies();
  ~FakeFamilies();
  FakeFamilies(const FakeFamilies&) = delete;
  FakeFamilies& operator=(const FakeFamilies&) = delete;

 private:
  std::vector<const orvikasr::family::FamilyOps*> saved_;
};

// Control-token ids of the toy tokeniser.
int32_t control_id(const std::string& text);  // -1 when the text is not one

}  // namespace fake
