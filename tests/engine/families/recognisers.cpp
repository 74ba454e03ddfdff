/*
 * Builds the list of small recogniser models that table-driven tests walk through, writes a row's
 * files into a test's folder, and runs one case in a forked child. Rows hold functions instead of
 * finished models, so a model is made when a test asks for it and can be edited without changing
 * the next one. The model writer chooses the format by whether the row has a GGUF function,
 * applies the caller's edit, then writes the file and its side files. The child runner knows
 * nothing of the rows: it takes any function and reports its exit code or signal with its error
 * text.
 */
#include "recognisers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>

#include "engine/audio_code/audio_code_io.hpp"
#include "engine/audio_code/kyutai_stt_model.hpp"
#include "engine/audio_code/mimo_asr_model.hpp"
#include "engine/audio_llm/ark_model.hpp"
#include "engine/audio_llm/higgs_model.hpp"
#include "engine/audio_llm/hojo_model.hpp"
#include "engine/canary/canary_model.hpp"
#include "engine/enc_dec_asr/cohere_model.hpp"
#include "engine/enc_dec_asr/dolphin_models.hpp"
#include "engine/enc_dec_asr/firered_models.hpp"
#include "engine/glm_gemma/gemma4_e2b_model.hpp"
#include "engine/glm_gemma/glm_asr_model.hpp"
#include "engine/granite_voxtral/granite_nle_model.hpp"
#include "engine/granite_voxtral/granite_speech_model.hpp"
#include "engine/granite_voxtral/voxtral4b_model.hpp"
#include "engine/granite_voxtral/voxtral_model.hpp"
#include "engine/kit/capped_child.hpp"
#include "engine/moss_asr/moss_models.hpp"
#include "engine/nemotron_gigaam/models.hpp"
#include "engine/parakeet/parakeet_model.hpp"
#include "engine/qwen3_asr/qwen3_asr_model.hpp"
#include "engine/sanm/sanm_models.hpp"
#include "engine/streaming_asr/models.hpp"
#include "engine/vad_align/w2v_model.hpp"
#include "engine/vibevoice_omni/mini_omni2_model.hpp"
#include "engine/vibevoice_omni/omniasr_model.hpp"
#include "engine/vibevoice_omni/vibevoice_model.hpp"
#include "engine/whisper/decode_fixture.hpp"

namespace recogniser_table {

using orvikasr_testkit::GgufModel;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Recogniser; failures then show the row's name instead of its raw bytes.
void PrintTo(const Recogniser& r, std::ostream* os) { *os << r.name; }

namespace {

void moonshine_tokens(const fs::path& dir) {
  streaming_test::write_bytes(dir / "tokenizer.bin",
                              streaming_test::token_file_bytes(streaming_test::moonshine_vocab({})));
}

moss_test::Options small_moss() {
  moss_test::Options o;
  o.small_file = true;
  return o;
}

// MiMo's decoder writes "hi" after the prompt's closing '>'.
GgufModel mimo() {
  // The chain below takes its ids from the same vocabulary the model is built with, so the two
  // cannot disagree.
  const mimo_asr_test::Vocab v = mimo_asr_test::make_vocab();
  return mimo_asr_test::mimo_model(v, {v.byte('>'), v.byte('h'), v.byte('i'), v.id("<|im_end|>")});
}

// Each row gives name, backend, GGUF function, side files and, where needed, a codec. Names become
// GoogleTest parameter names, so they must be unique and hold only letters, digits and
// underscores; backends may contain hyphens and repeat, as "gigaam" does. A null GGUF function is
// what marks the Whisper row.
std::vector<Recogniser> make_list() {
  namespace ct = canary_test;
  // The UTF-8 bytes of U+2581, SentencePiece's word-start mark: "the" and "cat" carry it and "s"
  // does not, so the pieces spell "the cats". The lambda captures it by value because it outlives
  // this function.
  const std::string mark = "\xE2\x96\x81";
  return {
      {"whisper", "whisper", nullptr, nullptr},
      {"parakeet", "parakeet", [] { return parakeet_test::model({}); }, nullptr},
      {"nemotron", "nemotron", [] { return nemo_giga_test::nemotron_chain({}, {0, 1, 2, 3, 4, 5}); }, nullptr},
      {"gigaam", "gigaam", [] { return nemo_giga_test::gigaam_chain({}, {0, 1, 2, 3}); }, nullptr},
      {"gigaam_ctc", "gigaam",
       [] {
         // This row shares its backend name with the one above, so only the file's content sets
         // the two apart.
         nemo_giga_test::GigaamOptions o;
         o.ctc = true;
         return nemo_giga_test::gigaam_model(o);
       },
       nullptr},
      {"lfm2_audio", "lfm2-audio",
       [] { return nemo_giga_test::lfm2_audio_chain({}, {{708, 40}, {40, 41}, {41, 42}, {42, 2}}); }, nullptr},
      {"xasr", "xasr",
       [] {
         streaming_test::XasrOptions o;
         o.chain = {5, 9, 7};
         return streaming_test::xasr_model(o);
       },
       nullptr},
      {"moonshine", "moonshine",
       [] {
         streaming_test::MoonshineOptions o;
         o.chain = {7, 3, 9, 2};
         return streaming_test::moonshine_model(o);
       },
       moonshine_tokens},
      {"moonshine_streaming", "moonshine-streaming",
       [] {
         streaming_test::StreamingOptions o;
         o.chain = {7, 3, 9, 2};
         return streaming_test::streaming_model(o);
       },
       moonshine_tokens},
      {"canary", "canary", [] { return ct::scripted({}, {ct::kHello, ct::kComma, ct::kWorld, ct::kStop}); }, nullptr},
      {"canary_ctc", "canary-ctc", [mark] { return ct::ctc_model({}, {mark + "the", mark + "cat", "s"}); }, nullptr},
      {"canary_qwen", "canary-qwen",
       [] { return ct::qwen_model({}, {ct::kQwenHello, ct::kQwenWorld, ct::kQwenStop, ct::kQwenImEnd}); }, nullptr},
      {"paraformer", "paraformer", [] { return sanm_test::paraformer({}); }, nullptr},
      {"sensevoice", "sensevoice", [] { return sanm_test::sensevoice_tags(); }, nullptr},
      {"funasr", "funasr", [] { return sanm_test::funasr({}); }, nullptr},
      {"dolphin", "dolphin",
       [] {
         dolphin_test::Dims d;
         d.enc_pe = 64;
         return dolphin_test::model(d);
       },
       nullptr},
      {"firered_asr", "firered-asr", [] { return firered_test::model(firered_test::chain()); }, nullptr},
      {"qwen3_asr", "qwen3", [] { return qwen3_asr_test::tiny_model().gguf; }, nullptr},
      {"moss_transcribe", "moss-transcribe", [] { return moss_test::transcribe_model(small_moss()); }, nullptr},
      {"moss_diarize", "moss-diarize", [] { return moss_test::diarize_model(small_moss()); }, nullptr},
      {"moss_audio", "moss-audio", [] { return moss_test::audio_model(small_moss()); }, nullptr},
      {"wav2vec2", "wav2vec2", [] { return w2v_test::model(); }, nullptr},
      {"higgs_stt", "higgs-stt", [] { return higgs_test::higgs_file(); }, nullptr},
      {"ark_asr", "ark-asr", [] { return ark_test::ark_file(); }, nullptr},
      {"hojo_asr", "hojo-asr", [] { return hojo_test::hojo_file(); }, nullptr},
      {"cohere", "cohere",
       [] {
         namespace co = cohere_test;
         return co::scripted(co::Opt{}, {co::kHello, co::kWorld, co::kStop});
       },
       nullptr},
      {"glm_asr", "glm-asr", [] { return glm_asr_test::glm_file(); }, nullptr},
      {"gemma4_e2b", "gemma4-e2b", [] { return gemma4_e2b_test::gemma_file(); }, nullptr},
      {"granite_speech", "granite", [] { return granite_speech_test::granite_file(); }, nullptr},
      {"granite_nle", "granite-nle", [] { return granite_nle_test::nle_file(); }, nullptr},
      {"voxtral", "voxtral", [] { return voxtral_test::voxtral_file(); }, nullptr},
      {"voxtral4b", "voxtral4b", [] { return voxtral4b_test::stream_file(); }, nullptr},
      {"mini_omni2", "mini-omni2", [] { return mini_omni2_test::model(); }, nullptr},
      {"omniasr_ctc", "omniasr", [] { return omniasr_test::model(); }, nullptr},
      {"omniasr_llm", "omniasr-llm", [] { return omniasr_test::model(omniasr_test::llm()); }, nullptr},
      {"vibevoice", "vibevoice", [] { return vibevoice_test::model(); }, nullptr},
      {"kyutai_stt", "kyutai-stt", [] { return kyutai_stt_test::kyutai_model(); }, nullptr},
      {"mimo_asr", "mimo-asr", mimo, nullptr, [] { return audio_code_test::mimo_tokenizer_model(); }},
  };
}

}  // namespace

// The list is built on the first call and lives until the program ends, so references to its rows
// stay valid, and callers in other files do not depend on the order of static initialisation.
const std::vector<Recogniser>& recognisers() {
  static const std::vector<Recogniser> kList = make_list();
  return kList;
}

whisper_test::ModelFile whisper_model() {
  decode_test::Ids ids;
  return decode_test::tiny_model(0, ids);
}

fs::path write_codec(const Recogniser& r, const fs::path& dir) {
  if (!r.codec) return {};
  const fs::path path = dir / "codec.gguf";
  // ASSERT_TRUE works only in functions returning void; here a failed write is recorded as a test
  // failure and the path is still returned.
  EXPECT_TRUE(r.codec().write(path)) << r.name;
  return path;
}

// Only the edit that fits the row's format is called; the other is ignored. The file names are
// fixed, so a second call with the same folder overwrites the first model.
fs::path write_model(const Recogniser& r, const fs::path& dir, const std::function<void(GgufModel&)>& edit_gguf,
                     const std::function<void(whisper_test::ModelFile&)>& edit_whisper) {
  if (!r.gguf) {
    whisper_test::ModelFile f = whisper_model();
    if (edit_whisper) edit_whisper(f);
    const fs::path path = dir / "ggml-tiny.bin";
    f.write(path);
    return path;
  }
  GgufModel m = r.gguf();
  if (edit_gguf) edit_gguf(m);
  const fs::path path = dir / "model.gguf";
  EXPECT_TRUE(m.write(path)) << r.name;
  if (r.side) r.side(dir);
  return path;
}

// The result of `body` must lie in 0 to 255, since the parent sees only the low eight bits: 256
// would arrive as 0. GoogleTest failures recorded inside `body` stay in the child's memory, so the
// body has to report through its return value or standard error.
Outcome run_in_child(const fs::path& err_file, const std::function<int()>& body) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  // A fork copies only the calling thread. A child that inherited a live OpenMP team could wait
  // forever for workers it does not have.
  orvikasr_testkit::end_openmp_team();
  const pid_t pid = fork();
  if (pid == 0) {
    // Truncating lets several cases use the same file, each reading only its own text.
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, STDERR_FILENO);
    const int code = body();
    std::fflush(stderr);
    // Leaves without running the exit handlers and static destructors inherited from the parent.
    // It does not flush stdio either, hence the flush just before.
    _exit(code);
  }
  Outcome out;
  int status = 0;
  // A failed fork or wait gives the default outcome: not exited, code -1, no text.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return out;
  out.exited = WIFEXITED(status);
  // A body returning 1 gives exited true and code 1; one that dies of SIGABRT gives exited false
  // and code 6.
  out.code = out.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  // Read only once the child has ended, when its error text is complete.
  std::ifstream f(err_file);
  std::stringstream ss;
  ss << f.rdbuf();
  out.err = ss.str();
  return out;
}

}  // namespace recogniser_table
