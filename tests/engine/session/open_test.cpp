// Backend detection on synthetic GGUF headers, the open's alias chain,
// canonical names, parameter fields and side files, the parameter record,
// thread-local overrides, and the close order.
#include <barrier>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/kit/gguf_model.hpp"
#include "session_fixture.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using fake::Slot;
using session_test::SessionPtr;
using session_test::SessionTest;

// A failed write is recorded with EXPECT, since an ASSERT macro cannot sit in a function that
// returns a value; the path comes back either way and the caller's checks still run. An empty arch
// serves below for a file without the architecture key. The detection answers that with -3, as
// opposed to the 0 it gives for a key that holds an empty string.
std::string gguf_with_arch(const std::filesystem::path& path, const std::string& arch) {
  orvikasr_testkit::GgufModel m(arch);
  m.set_u32("test.dummy", 1);
  EXPECT_TRUE(m.write(path));
  return path.string();
}

// Gives the call a buffer of size bytes and reads the result back as a C string, so the call has
// to write the terminator on its error paths too. The 'x' fill keeps an untouched buffer from
// passing for an empty name. At least one element is allocated, so that a size of 0 or less still
// leaves a character to point at.
int32_t detect(const std::string& path, std::string& name, int32_t size = 64) {
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), 'x');
  const int32_t rc = orvikasr_detect_backend_from_gguf(path.c_str(), buf.data(), size);
  name = buf.data();
  return rc;
}

// backend: architectures
const char* const kArchitectureRows[] = {
    "whisper: whisper",
    "sidon: sidon",
    "nemotron: nemotron nemotron-asr nemotron-streaming",
    "gigaam: gigaam",
    "parakeet: parakeet parakeet-tdt parakeet-ja parakeet_ja",
    "canary: canary",
    "canary-qwen: canary_qwen canary-qwen",
    "fastconformer-ctc: canary-ctc fastconformer-ctc stt-fastconformer-ctc stt_fastconformer_ctc",
    "lfm2-audio: lfm2-audio",
    "mini-omni2: mini-omni2",
    "cohere: cohere cohere-transcribe",
    "qwen3: qwen3-asr qwen3_asr qwen3asr",
    "voxtral: voxtral",
    "voxtral4b: voxtral4b voxtral-4b voxtral_4b",
    "higgs-stt: higgs-stt higgs_stt higgs-audio-v3-stt",
    "granite: granite-speech granite_speech granitespeech",
    "granite-4.1-nar: granite-nle granite_nle granitenle",
    "wav2vec2: wav2vec2 wav2vec2-ctc hubert hubert-ctc data2vec data2vec-audio data2vec_audio",
    "glm-asr: glmasr glm-asr glm_asr",
    "kyutai-stt: kyutai-stt kyutai_stt kyutaistt",
    "firered-asr: firered-asr firered_asr firered firereadasr firered-lid firered_lid",
    "fireredpunc: fireredpunc",
    "moonshine: moonshine moonshine-tiny moonshine-base",
    "moonshine-streaming: moonshine_streaming",
    "gemma4-e2b: gemma4e2b gemma4_e2b",
    "omniasr: omniasr omniasr-ctc omniasr_ctc omniasr-300m omniasr-llm omniasr_llm",
    "mimo-asr: mimo_asr mimo-asr",
    "ark-asr: arkasr ark-asr ark_asr",
    "moss-audio: moss_audio moss-audio",
    "hojo-asr: hojo_asr hojo-asr",
    "moss-transcribe: moss_transcribe moss-transcribe",
    "moss-diarize: moss_transcribe_diarize moss-transcribe-diarize moss_diarize moss-diarize",
    "funasr: funasr fun_asr fun-asr",
    "paraformer: paraformer",
    "sensevoice: sensevoice sense_voice sense-voice sensevoicesmall",
    "vibevoice: vibevoice vibevoice-asr vibevoice_asr vibevoice-bitnet vibevoice-asr-bitnet vibevoice_bitnet",
    "vibevoice-tts: vibevoice-tts",
    "qwen3-tts: qwen3-tts qwen3_tts qwen3tts",
    "bt2-tts: breeze-tts-2 breeze_tts_2 breeze-tts2",
    "miotts: miotts mio-tts",
    "moss-tts: moss-tts moss_tts moss-tts-delay",
    "moss-tts-local: moss-tts-local moss_tts_local",
    "orpheus: orpheus",
    "kokoro: kokoro styletts2 styletts2-ljspeech",
    "voxcpm2-tts: voxcpm2 voxcpm2-tts voxcpm2_tts",
    "voxcpm2-vae: voxcpm2-vae voxcpm2_vae",
    "cosyvoice3-tts: cosyvoice3 cosyvoice3-tts cosyvoice3_tts cosyvoice3-llm",
    "cosyvoice3-tts-rl: cosyvoice3-rl cosyvoice3-tts-rl cv3-rl",
    "fastpitch: fastpitch fastpitch-tts fastpitch_tts",
    "bananamind-tts: bananamind_tts bananamind-tts",
    "omnivoice: omnivoice omnivoice-tts omnivoice_tts",
    "piper: piper piper-tts piper_tts vits",
    "melotts: melotts melo-tts melo_tts vits2",
    "f5-tts: f5-tts f5_tts f5tts",
    "supertonic: supertonic-tts supertonic_tts supertonic",
    "irodori-tts: irodori-tts irodori_tts irodori",
    "chatterbox: chatterbox chatterbox_turbo kartoffelbox",
    "tada: tada tada-tts tada-1b tada-tts-1b tada-3b-ml",
    "voxtral-tts: voxtral-tts voxtral_tts",
    "kugelaudio: kugelaudio kugelaudio-tts kugelaudio_tts",
    "zonos: zonos zonos-tts zonos_tts",
    "indextts: indextts indextts.gpt indextts-1.5 indextts_1_5",
    "outetts: outetts oute-tts oute_tts",
    "pocket-tts: pocket-tts pocket_tts pockettts",
    "speecht5: speecht5 speecht5-tts speecht5_tts",
    "bark: bark bark-tts bark_tts",
    "dia: dia dia-tts dia_tts",
    "dots-tts: dots-tts dots_tts dots.tts",
    "fireredtts3: fireredtts3 fireredtts3-redae",
    "confucius4-tts: confucius4-tts confucius4_tts confucius4",
    "csm: csm csm-tts csm_tts",
    "parler-tts: parler-tts parler_tts parlertts",
    "m2m100: m2m100 m2m_100",
    "madlad: t5",
    "htdemucs: htdemucs demucs",
    "mel-band-roformer: mel-band-roformer mel_band_roformer",
    "crepe: crepe",
    "btc-chords: btc",
    "tabcnn: tabcnn",
    "rvc-svc: rvc",
    "beat-this: beat-this",
    "piano-transcription: piano-transcription piano_transcription",
    "basic-pitch: basic-pitch basic_pitch",
    "mt3: mt3",
    "onsets-and-frames: onsets-and-frames onsets_and_frames",
    "hft-transformer: hft-transformer hft_transformer",
};

// A row is the expected backend with a colon, then the architecture names that must lead to it.
// "canary-qwen: canary_qwen canary-qwen" makes two files, and both must return 11 and the name
// canary-qwen. A new architecture is added as a word in its row.
TEST(Detection, EveryArchitectureRowGivesItsBackend) {
  brelvo::testkit::TempDir dir;
  int rows = 0;
  for (const char* row : kArchitectureRows) {
    std::istringstream in(row);
    std::string backend;
    in >> backend;
    backend.pop_back();  // the colon
    std::string arch;
    while (in >> arch) {
      // The same m.gguf is overwritten for each name, so the detection must read the file anew on
      // each call. A result remembered by path would already fail at the second architecture.
      const std::string path = gguf_with_arch(dir / "m.gguf", arch);
      std::string name;
      // On success the return value is the length of the name without its terminator, for example
      // 7 for whisper.
      EXPECT_EQ(detect(path, name), static_cast<int32_t>(backend.size())) << arch;
      EXPECT_EQ(name, backend) << arch;
      ++rows;
    }
  }
  // Guards against rows that parse to nothing, which would otherwise pass without a check. The
  // number counts architecture names, not table lines, and has to change with the table.
  EXPECT_EQ(rows, 223);
}

// Separates the negative codes: -1 for unusable arguments, -2 for a file that is missing or is not
// GGUF, -3 for no architecture key, -4 for a key that is not a string. A readable but unknown
// architecture is not an error and gives 0. The name must be empty after a failure, so a caller
// may read the buffer without looking at the code first.
TEST(Detection, ErrorCodesAndTruncation) {
  brelvo::testkit::TempDir dir;
  std::string name;
  char buf[8];
  EXPECT_EQ(orvikasr_detect_backend_from_gguf(nullptr, buf, 8), -1);
  EXPECT_EQ(orvikasr_detect_backend_from_gguf("x", nullptr, 8), -1);
  EXPECT_EQ(orvikasr_detect_backend_from_gguf("x", buf, 0), -1);

  EXPECT_EQ(detect((dir / "missing.gguf").string(), name), -2);
  EXPECT_EQ(name, "");
  brelvo::testkit::write_file(dir / "text.gguf", "not a model at all, just text");
  EXPECT_EQ(detect((dir / "text.gguf").string(), name), -2);
  EXPECT_EQ(name, "");

  const std::string no_arch = gguf_with_arch(dir / "noarch.gguf", "");
  EXPECT_EQ(detect(no_arch, name), -3);
  EXPECT_EQ(name, "");

  // The helper can write the key as a string only, so this model starts without an architecture
  // and gets the key as a u32.
  orvikasr_testkit::GgufModel numeric("");
  numeric.set_u32("general.architecture", 7);
  ASSERT_TRUE(numeric.write(dir / "num.gguf"));
  EXPECT_EQ(detect((dir / "num.gguf").string(), name), -4);
  EXPECT_EQ(name, "");

  EXPECT_EQ(detect(gguf_with_arch(dir / "unknown.gguf", "llama"), name), 0);
  EXPECT_EQ(name, "");
  // A key that is present but empty counts as an unknown architecture (0), not as a missing one
  // (-3).
  orvikasr_testkit::GgufModel empty("");
  empty.set_str("general.architecture", "");
  ASSERT_TRUE(empty.write(dir / "empty.gguf"));
  EXPECT_EQ(detect((dir / "empty.gguf").string(), name), 0);

  // The return value is the length actually written, not the length needed. With 4 bytes, parakeet
  // becomes "par" plus the terminator and the result is 3; with 1 byte there is room for the
  // terminator alone and the result is 0. A caller therefore cannot size a buffer from this value,
  // unlike with orvikasr_session_available_backends.
  EXPECT_EQ(detect(gguf_with_arch(dir / "pk.gguf", "parakeet-tdt"), name, 4), 3);
  EXPECT_EQ(name, "par");
  EXPECT_EQ(detect(gguf_with_arch(dir / "pk.gguf", "parakeet-tdt"), name, 1), 0);
  EXPECT_EQ(name, "");
}

// One accepted name with the slot it must fill. The backend name is listed separately because some
// families keep the name they were opened with (reazonspeech) while others replace it with a
// canonical one (kugelaudio-tts becomes kugelaudio).
struct AliasCase {
  const char* name;
  Slot slot;
  const char* backend;  // the session's backend name afterwards
};
// Readable test names: the case's backend name.
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class AliasTest : public SessionTest, public ::testing::WithParamInterface<AliasCase> {};

// Opens a session by alias and checks the reported name and the slot. The three COSYVOICE3
// variables stand for side models without which a cosyvoice3 open fails. Their paths need not
// exist, since a path from the environment is passed on without a check.
TEST_P(AliasTest, OpensTheFamilyUnderItsName) {
  const AliasCase& c = GetParam();
  ScopedEnv flow("COSYVOICE3_FLOW_PATH", "/flow");
  ScopedEnv hift("COSYVOICE3_HIFT_PATH", "/hift");
  ScopedEnv voices("COSYVOICE3_VOICES_PATH", "/voices");
  SessionPtr s = open(c.name);
  ASSERT_NE(s, nullptr) << c.name;
  EXPECT_STREQ(orvikasr_session_backend(s.get()), c.backend);
  EXPECT_EQ(s->filled_slot(), c.slot) << c.name;
  // filled_slot() names one slot, so the pointers are counted as well: an open that also filled a
  // second slot on its way through the alias chain would be caught here.
  int filled = 0;
  for (void* p : s->slots) filled += p != nullptr;
  EXPECT_EQ(filled, 1);
}

// Several rows pin names that share a beginning but part ways: raon-speech goes to qwen3_asr and
// raon to f5_tts, granite-4.1-nar goes to granite_nle and granite-4.1-plus to granite_speech,
// voxcpm2-upscaler goes to voxcpm2_vae and voxcpm2 to voxcpm2. parler and parlertts fill two
// different slots yet report the same backend, parler-tts, so the backend name alone does not
// identify the slot.
INSTANTIATE_TEST_SUITE_P(
    Chain, AliasTest,
    ::testing::Values(
        AliasCase{"xasr", Slot::xasr, "xasr"}, AliasCase{"gigaam", Slot::gigaam, "gigaam"},
        AliasCase{"whisper", Slot::whisper, "whisper"}, AliasCase{"parakeet", Slot::parakeet, "parakeet"},
        AliasCase{"reazonspeech", Slot::parakeet, "reazonspeech"}, AliasCase{"dolphin", Slot::dolphin, "dolphin"},
        AliasCase{"nemotron", Slot::nemotron, "nemotron"}, AliasCase{"canary", Slot::canary, "canary"},
        AliasCase{"canary-qwen", Slot::canary_qwen, "canary-qwen"},
        AliasCase{"lfm2-audio", Slot::lfm2_audio, "lfm2-audio"},
        AliasCase{"mini_omni2", Slot::mini_omni2, "mini_omni2"}, AliasCase{"sidon", Slot::sidon, "sidon"},
        AliasCase{"mega-asr", Slot::qwen3_asr, "mega-asr"}, AliasCase{"raon-speech", Slot::qwen3_asr, "raon-speech"},
        AliasCase{"higgs-audio-v3-stt", Slot::higgs_stt, "higgs-audio-v3-stt"},
        AliasCase{"cohere", Slot::cohere, "cohere"}, AliasCase{"granite-4.1", Slot::granite_speech, "granite-4.1"},
        AliasCase{"granite-4.1-plus", Slot::granite_speech, "granite-4.1-plus"},
        AliasCase{"granite-4.1-nar", Slot::granite_nle, "granite-4.1-nar"}, AliasCase{"funasr", Slot::funasr, "funasr"},
        AliasCase{"paraformer", Slot::paraformer, "paraformer"},
        AliasCase{"sensevoice", Slot::sensevoice, "sensevoice"},
        AliasCase{"canary-ctc", Slot::canary_ctc, "canary-ctc"}, AliasCase{"voxtral", Slot::voxtral, "voxtral"},
        AliasCase{"voxtral4b", Slot::voxtral4b, "voxtral4b"}, AliasCase{"hubert", Slot::wav2vec2, "hubert"},
        AliasCase{"data2vec", Slot::wav2vec2, "data2vec"},
        AliasCase{"vibevoice-tts-base", Slot::vibevoice, "vibevoice"},
        AliasCase{"vibevoice-tts", Slot::vibevoice, "vibevoice"},
        AliasCase{"kugelaudio-tts", Slot::kugelaudio, "kugelaudio"}, AliasCase{"zonos-tts", Slot::zonos_tts, "zonos"},
        AliasCase{"gwen-tts", Slot::qwen3_tts, "gwen-tts"}, AliasCase{"mio-tts", Slot::miotts, "mio-tts"},
        AliasCase{"piano_transcription", Slot::piano_transcription, "piano_transcription"},
        AliasCase{"basic_pitch", Slot::basic_pitch, "basic_pitch"}, AliasCase{"mt3", Slot::mt3, "mt3"},
        AliasCase{"onsets_and_frames", Slot::onsets_and_frames, "onsets_and_frames"},
        AliasCase{"hft_transformer", Slot::hft_transformer, "hft_transformer"},
        AliasCase{"mosstts", Slot::moss_tts, "mosstts"},
        AliasCase{"moss_tts_local", Slot::moss_tts_local, "moss_tts_local"},
        AliasCase{"omnivoice-singing", Slot::omnivoice, "omnivoice-singing"},
        AliasCase{"mbr", Slot::mel_band_roformer, "mbr"}, AliasCase{"demucs", Slot::htdemucs, "demucs"},
        AliasCase{"svc", Slot::rvc_svc, "svc"}, AliasCase{"tablature", Slot::tabcnn, "tablature"},
        AliasCase{"chords", Slot::btc_chords, "chords"}, AliasCase{"beats", Slot::beat_this, "beats"},
        AliasCase{"crepe-full", Slot::crepe, "crepe-full"}, AliasCase{"glm", Slot::glm_asr, "glm"},
        AliasCase{"moshi-stt", Slot::kyutai_stt, "moshi-stt"}, AliasCase{"firered", Slot::firered_asr, "firered"},
        AliasCase{"moonshine", Slot::moonshine, "moonshine"},
        AliasCase{"moonshine-streaming", Slot::moonshine_streaming, "moonshine-streaming"},
        AliasCase{"gemma4-e2b", Slot::gemma4_e2b, "gemma4-e2b"},
        AliasCase{"omniasr-llm-unlimited", Slot::omniasr, "omniasr-llm-unlimited"},
        AliasCase{"omniasr", Slot::omniasr, "omniasr"}, AliasCase{"orpheus-tts", Slot::orpheus, "orpheus"},
        AliasCase{"kokoro-tts", Slot::kokoro, "kokoro"}, AliasCase{"voxtral-tts", Slot::voxtral_tts, "voxtral-tts"},
        AliasCase{"lahgtna-chatterbox-v1", Slot::chatterbox, "chatterbox"},
        AliasCase{"kartoffelbox_turbo", Slot::chatterbox, "chatterbox"},
        AliasCase{"banana-tts", Slot::bananamind_tts, "bananamind-tts"}, AliasCase{"tada-3b", Slot::tada, "tada"},
        AliasCase{"oute_tts", Slot::outetts, "outetts"}, AliasCase{"sesame-csm", Slot::csm_tts, "csm"},
        AliasCase{"dia-1.6b", Slot::dia_tts, "dia"}, AliasCase{"dots.tts", Slot::dots_tts, "dots-tts"},
        AliasCase{"firered-tts3", Slot::fireredtts3_tts, "fireredtts3"},
        AliasCase{"breeze-tts2", Slot::breeze_tts_2, "bt2-tts"},
        AliasCase{"confucius4", Slot::confucius4_tts, "confucius4-tts"},
        AliasCase{"pocket-tts-fr", Slot::pocket_tts, "pocket-tts"},
        AliasCase{"fastpitch_tts", Slot::fastpitch_tts, "fastpitch"},
        AliasCase{"parler", Slot::parler_tts, "parler-tts"}, AliasCase{"parlertts", Slot::parler_tts_2, "parler-tts"},
        AliasCase{"speecht5_tts", Slot::speecht5_tts, "speecht5"}, AliasCase{"bark_tts", Slot::bark, "bark"},
        AliasCase{"voxcpm2", Slot::voxcpm2, "voxcpm2-tts"},
        AliasCase{"voxcpm2-upscaler", Slot::voxcpm2_vae, "voxcpm2-vae"},
        AliasCase{"cosyvoice3-tts-rl", Slot::cosyvoice3_tts, "cosyvoice3-tts"},
        AliasCase{"indextts-1.5", Slot::indextts, "indextts"}, AliasCase{"raon", Slot::f5_tts, "f5-tts"},
        AliasCase{"irodori", Slot::irodori_tts, "irodori-tts"},
        AliasCase{"supertonic-3", Slot::supertonic, "supertonic"}, AliasCase{"piper-tts", Slot::piper_tts, "piper"},
        AliasCase{"melo", Slot::melotts, "melotts"}, AliasCase{"translate", Slot::m2m100, "m2m100"},
        AliasCase{"t5", Slot::t5_translate, "madlad"}, AliasCase{"mimo", Slot::mimo_asr, "mimo-asr"},
        AliasCase{"ark", Slot::ark_asr, "ark-asr"}, AliasCase{"mossaudio", Slot::moss_audio, "moss-audio"},
        AliasCase{"hojo", Slot::hojo_asr, "hojo-asr"},
        AliasCase{"mosstranscribe", Slot::moss_transcribe, "moss-transcribe"},
        AliasCase{"moss_transcribe_diarize", Slot::moss_diarize, "moss-diarize"}));

// Reads the comma-separated list in the usual two steps, first for the length and then in full,
// and opens each name in it. A name that is listed but missing from the open's alias chain fails
// in the last loop. The COSYVOICE3 variables are needed for the cosyvoice3 names, which do not
// open without their side models.
TEST_F(SessionTest, EveryAvailableBackendOpensAndTheListIsExact) {
  ScopedEnv flow("COSYVOICE3_FLOW_PATH", "/flow");
  ScopedEnv hift("COSYVOICE3_HIFT_PATH", "/hift");
  ScopedEnv voices("COSYVOICE3_VOICES_PATH", "/voices");
  // A null buffer is an error (-1) and not a way to ask for the length. The length comes from a
  // call with a real buffer, even one that is too small.
  const int32_t full = orvikasr_session_available_backends(nullptr, 0);
  EXPECT_EQ(full, -1);
  char tiny[10];
  // Ten bytes hold nine characters and the terminator, so the list is cut to "whisper,p" in the
  // middle of a name. The return value is still the full length, which is why len + 1 is enough
  // for the second call.
  const int32_t len = orvikasr_session_available_backends(tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "whisper,p");
  std::vector<char> buf(static_cast<size_t>(len) + 1);
  ASSERT_EQ(orvikasr_session_available_backends(buf.data(), len + 1), len);
  std::string list = buf.data();
  EXPECT_EQ(list.size(), static_cast<size_t>(len));
  EXPECT_EQ(list.find(' '), std::string::npos);
  std::vector<std::string> names;
  std::stringstream in(list);
  for (std::string n; std::getline(in, n, ',');) names.push_back(n);
  // ASSERT stops the test here if the count is off, before names.back() could be called on an
  // empty vector. A backend added to the list changes this number.
  ASSERT_EQ(names.size(), 113u);
  EXPECT_EQ(names.back(), "sensevoice");
  for (const std::string& n : names) EXPECT_NE(open(n), nullptr) << n;
}

// The names show how strict the match is: case counts (Whisper), a trailing space is not trimmed,
// and a known name inside a longer one (xomniasr) does not match. fireredpunc is a name the
// detection returns, yet no session opens under it. These failures must print nothing, unlike a
// known family that is not built in or whose init fails.
TEST_F(SessionTest, UnknownNamesFailSilently) {
  for (const char* name : {"", "nope", "Whisper", "xomniasr", "fireredpunc", "parakeet "}) {
    // The capture is started and ended once per name, since GoogleTest allows one stderr capture
    // at a time. It also ties any output to the name that caused it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(open(name), nullptr) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
  }
  // Null arguments are part of the contract of the C interface: an open returns null, the backend
  // of a null session is an empty string rather than null, and close and result_free accept null.
  EXPECT_EQ(orvikasr_session_open_explicit(nullptr, "whisper", 1), nullptr);
  EXPECT_EQ(orvikasr_session_open_explicit("m", nullptr, 1), nullptr);
  EXPECT_STREQ(orvikasr_session_backend(nullptr), "");
  orvikasr_session_close(nullptr);
  orvikasr_session_result_free(nullptr);
}

// Takes the operations of one slot out of the table, so that the name is known but has no family
// behind it. The message has to show both the name the caller typed, in quotes, and the family
// name, because the two can differ as they do here.
TEST_F(SessionTest, FamilyNotBuiltInFailsWithAMessageNamingIt) {
  const orvikasr::family::FamilyOps* prev = orvikasr::family::install(Slot::glm_asr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open("glm"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  // The table outlives this test, so the old entry goes back before the checks. Otherwise a later
  // open of glm_asr in the same process would fail as well.
  orvikasr::family::install(Slot::glm_asr, prev);
  EXPECT_NE(err.find("'glm'"), std::string::npos) << err;
  EXPECT_NE(err.find("glm_asr"), std::string::npos) << err;
}

// A failed init leaves no context, so there is nothing to free, and a free recorded here would
// mean a call on a null pointer. This differs from a side model that fails after the init, where
// the context exists and has to be freed.
TEST_F(SessionTest, FailingInitFailsTheOpenWithoutAFree) {
  w().open_fails = true;
  EXPECT_EQ(open("qwen3"), nullptr);
  EXPECT_TRUE(w().frees.empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(open("tada"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  // The comparison ends at the opening quote, because the model path that follows depends on the
  // temporary folder.
  EXPECT_NE(err.find("orvikasr: failed to init tada from '"), std::string::npos) << err;
}

// Expected contents of one fake open record. An empty optional means that the family's init does
// not receive the field at all, which is a different result from receiving false or 0.
struct FieldCase {
  const char* name;
  int32_t verbosity_override;
  std::optional<int32_t> n_threads, verbosity;
  std::optional<bool> use_gpu, flash_attn;
  const char* after_init;  // logged call after the init, or null
};
// The verbosity is part of the printed name because chatterbox appears twice, with 0 and with 2.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name << " v" << c.verbosity_override; }

class FieldTest : public SessionTest, public ::testing::WithParamInterface<FieldCase> {};

// The record carries version 2, 3 threads, no GPU, the case's verbosity and no flash attention.
// The threads, GPU and flash values differ from the defaults (4, true, true), so a family that
// quietly got a default instead of the caller's value shows up as a mismatch.
TEST_P(FieldTest, FamilyGetsItsParameterFields) {
  const FieldCase& c = GetParam();
  const orvikasr_session_params p{2, 3, 0, c.verbosity_override, 0, 5};
  const std::string path = (dir_ / "model.gguf").string();
  SessionPtr s(orvikasr_session_open_with_params(path.c_str(), c.name, &p));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(w().opens.size(), 1u);
  const fake::OpenRecord& r = w().opens[0];
  EXPECT_EQ(r.model_path, path);
  EXPECT_EQ(r.n_threads, c.n_threads) << c.name;
  EXPECT_EQ(r.verbosity, c.verbosity) << c.name;
  EXPECT_EQ(r.use_gpu, c.use_gpu) << c.name;
  EXPECT_EQ(r.flash_attn, c.flash_attn) << c.name;
  // Some families take the thread count through a setter after the init instead of as an init
  // field. For these n_threads stays empty in the record and the setter call has to be in the log.
  if (c.after_init != nullptr) {
    EXPECT_TRUE(w().logged(c.after_init)) << c.name;
  }
}

// Not every family passes the caller's values through. miotts expects use_gpu true although the
// record says 0, canary-ctc expects verbosity 0 and m2m100 expects 1 although both are given 2,
// and tada raises 0 to 1 as chatterbox does. An empty optional marks a field the family is not
// given; wav2vec2 gets none of the four.
INSTANTIATE_TEST_SUITE_P(
    Letters, FieldTest,
    ::testing::Values(FieldCase{"xasr", 2, 3, 2, false, std::nullopt, nullptr},                    // T V G
                      FieldCase{"whisper", 2, std::nullopt, std::nullopt, false, false, nullptr},  // G F
                      FieldCase{"gigaam", 2, 3, 2, false, false, nullptr},                         // T F V G
                      FieldCase{"canary-ctc", 2, 3, 0, std::nullopt, std::nullopt, nullptr},       // T, verbosity 0
                      FieldCase{"wav2vec2", 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr},
                      FieldCase{"miotts", 2, 3, 2, true, std::nullopt, nullptr},  // T V S
                      FieldCase{"tabcnn", 2, 3, std::nullopt, std::nullopt, std::nullopt, nullptr},
                      FieldCase{"glm-asr", 2, 3, std::nullopt, std::nullopt, std::nullopt, nullptr},
                      FieldCase{"firered", 2, 3, std::nullopt, false, std::nullopt, nullptr},
                      FieldCase{"orpheus", 2, std::nullopt, 2, false, false, "orpheus.set_n_threads(3)"},
                      FieldCase{"kokoro", 2, std::nullopt, std::nullopt, false, false, "kokoro.set_n_threads(3)"},
                      FieldCase{"chatterbox", 0, 3, 1, false, false, nullptr},  // V1 raises 0 to 1
                      FieldCase{"chatterbox", 2, 3, 2, false, false, nullptr},
                      FieldCase{"tada", 0, 3, 1, false, std::nullopt, nullptr},
                      FieldCase{"m2m100", 2, 3, 1, false, std::nullopt, nullptr},  // verbosity 1
                      FieldCase{"cohere", 2, 3, 2, false, false, nullptr},
                      FieldCase{"parler", 2, 3, 2, false, std::nullopt, nullptr},
                      FieldCase{"parlertts", 2, 3, 2, false, false, nullptr}));

// The first field of the record is its version and decides how much of the rest is read. Null and
// version 0 both give the defaults, even though the version 0 row fills in the other fields.
// Version 1 covers threads, GPU and verbosity, version 2 adds flash_attn, and a higher version
// such as 3 is read like 2. A thread count of 0 or less becomes 4 in each version tested.
TEST_F(SessionTest, ParameterRecordVersions) {
  const std::string path = (dir_ / "model.gguf").string();
  struct Case {
    std::optional<orvikasr_session_params> params;
    int32_t threads;
    bool gpu, flash;
    int32_t verbosity;
  };
  const Case cases[] = {
      {std::nullopt, 4, true, true, 0},
      {orvikasr_session_params{0, 7, 0, 3, 0, 1}, 4, true, true, 0},
      {orvikasr_session_params{1, 7, 0, 3, 0, 1}, 7, false, true, 3},  // flash_attn 0 ignored
      {orvikasr_session_params{2, 0, 1, 0, 0, 1}, 4, true, false, 0},  // n_threads 0 means 4
      {orvikasr_session_params{3, -2, 0, 1, 1, 1}, 4, false, true, 1},
  };
  for (const Case& c : cases) {
    // The records pile up over the loop, so they are cleared to make opens[0] the one from this
    // case.
    w().opens.clear();
    SessionPtr s(orvikasr_session_open_with_params(path.c_str(), "gigaam", c.params ? &*c.params : nullptr));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(w().opens.size(), 1u);
    // The thread count is checked in two places: in the session, which keeps it, and in what the
    // family's init received.
    EXPECT_EQ(s->n_threads, c.threads);
    EXPECT_EQ(w().opens[0].n_threads, c.threads);
    EXPECT_EQ(w().opens[0].use_gpu, c.gpu);
    EXPECT_EQ(w().opens[0].flash_attn, c.flash);
    EXPECT_EQ(w().opens[0].verbosity, c.verbosity);
  }
  // The overrides are back to their initial values after every call.
  const auto& ov = orvikasr::orvikasr_session_detail::open_overrides();
  // The last case ran with use_gpu 0 and verbosity 1, so these checks would fail if the open left
  // its values behind. A later open on this thread would then inherit them.
  EXPECT_TRUE(ov.use_gpu);
  EXPECT_TRUE(ov.flash_attn);
  EXPECT_EQ(ov.verbosity, 0);
  EXPECT_EQ(ov.gpu_device, -1);
  // orvikasr_session_open_explicit takes the thread count directly, without a record, and has to
  // apply the same rule: -3 becomes 4.
  SessionPtr s(orvikasr_session_open_explicit(path.c_str(), "gigaam", -3));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->n_threads, 4);
  EXPECT_EQ(orvikasr_session_open_with_params(nullptr, "gigaam", nullptr), nullptr);
}

// Without a name the open finds the backend from the file. An empty string and a null pointer both
// ask for this. A GGUF file goes through its architecture, so qwen3-asr opens as qwen3, while a
// file that starts with one of two older four-byte marks is taken for whisper.
TEST_F(SessionTest, DetectedAndLegacyFilesOpenWithoutAName) {
  const std::string qwen = gguf_with_arch(dir_ / "q.gguf", "qwen3-asr");
  SessionPtr s(orvikasr_session_open_with_params(qwen.c_str(), "", nullptr));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(orvikasr_session_backend(s.get()), "qwen3");
  EXPECT_EQ(s->filled_slot(), Slot::qwen3_asr);

  for (const char* magic : {"ggjt", "lmgg"}) {
    brelvo::testkit::write_file(dir_ / "legacy.bin", std::string(magic) + "rest of a legacy model");
    SessionPtr l(orvikasr_session_open_with_params((dir_ / "legacy.bin").c_str(), nullptr, nullptr));
    ASSERT_NE(l, nullptr) << magic;
    EXPECT_EQ(l->filled_slot(), Slot::whisper);
  }
  // Three bytes cannot hold the four-byte mark, so the file is refused instead of being matched on
  // its first letters.
  brelvo::testkit::write_file(dir_ / "short.bin", "ggj");
  EXPECT_EQ(orvikasr_session_open_with_params((dir_ / "short.bin").c_str(), nullptr, nullptr), nullptr);
  const std::string unknown = gguf_with_arch(dir_ / "u.gguf", "llama");
  EXPECT_EQ(orvikasr_session_open_with_params(unknown.c_str(), nullptr, nullptr), nullptr);
  // Detection and opening are separate steps: fireredpunc is detected (11 characters) but is not a
  // session backend, so the open still returns null.
  const std::string punc = gguf_with_arch(dir_ / "p.gguf", "fireredpunc");
  std::string name;
  EXPECT_EQ(detect(punc, name), 11);
  EXPECT_EQ(orvikasr_session_open_with_params(punc.c_str(), nullptr, nullptr), nullptr);
  EXPECT_EQ(orvikasr_session_open_with_params((dir_ / "none.bin").c_str(), nullptr, nullptr), nullptr);
}

// An unset switch leaves the family's own value alone, shown by the empty optional. Once set, the
// switch replaces it even if the text is no number: "abc" reads as 0, and "-1ms" as -1 because
// reading stops at the first character that is not a digit. The inner block ends the first pair of
// overrides before the second pair is made.
TEST_F(SessionTest, XasrSwitchesReplaceChunkAndTailPad) {
  {
    ScopedEnv a("ORVIKASR_XASR_CHUNK_MS", nullptr);
    ScopedEnv b("ORVIKASR_XASR_TAIL_PAD_MS", nullptr);
    ASSERT_NE(open("xasr"), nullptr);
    EXPECT_FALSE(w().opens.back().chunk_ms.has_value());
    EXPECT_FALSE(w().opens.back().tail_pad_ms.has_value());
  }
  ScopedEnv a("ORVIKASR_XASR_CHUNK_MS", "abc");
  ScopedEnv b("ORVIKASR_XASR_TAIL_PAD_MS", "-1ms");
  ASSERT_NE(open("xasr"), nullptr);
  EXPECT_EQ(w().opens.back().chunk_ms, 0);
  EXPECT_EQ(w().opens.back().tail_pad_ms, -1);
}

// The switches are optional fields, and an unusable value counts as not set: 0 candidates and an
// empty top_k both leave the field empty. TADA_TOP_P shows that the older name without the prefix
// still works. The suppress switch goes with that older name.
TEST_F(SessionTest, TadaSwitchesReachTheParameters) {
  ScopedEnv n("ORVIKASR_TADA_NUM_CANDIDATES", "0");
  ScopedEnv d("ORVIKASR_TADA_DO_SAMPLE", "false");
  ScopedEnv t("ORVIKASR_TADA_TEMPERATURE", "0.7");
  ScopedEnv k("ORVIKASR_TADA_TOP_K", "");
  ScopedEnv legacy("TADA_TOP_P", "0.5");
  ScopedEnv quiet("ORVIKASR_SUPPRESS_ENV_DEPRECATION", "1");
  ASSERT_NE(open("tada-1b"), nullptr);
  const auto& tada = w().opens.back().tada;
  EXPECT_FALSE(tada.num_candidates.has_value());
  EXPECT_EQ(tada.do_sample, false);
  // value_or(0) turns a missing value into 0, so the check fails with a readable number instead of
  // an exception.
  EXPECT_FLOAT_EQ(tada.temperature.value_or(0), 0.7f);
  EXPECT_FLOAT_EQ(tada.top_p.value_or(0), 0.5f);
  EXPECT_FALSE(tada.top_k.has_value());
  EXPECT_FALSE(tada.repetition_penalty.has_value());
  ScopedEnv n2("ORVIKASR_TADA_NUM_CANDIDATES", "4");
  ScopedEnv d2("ORVIKASR_TADA_DO_SAMPLE", "yes");
  ASSERT_NE(open("tada"), nullptr);
  // Looked up again through back(), because the second open added a record of its own and the
  // reference above was taken from the first one.
  EXPECT_EQ(w().opens.back().tada.num_candidates, 4);
  EXPECT_EQ(w().opens.back().tada.do_sample, true);
}

// Both kinds of slash end the folder part, so a Windows path works on any platform. A bare file
// name gives ".", which makes the side file search look in the current folder and not in the root.
TEST(SideFileSearch, DirectoryOfTheModelPath) {
  using orvikasr::orvikasr_session_detail::model_dir;
  EXPECT_EQ(model_dir("/a/b/model.gguf"), "/a/b");
  EXPECT_EQ(model_dir("C:\\m\\model.gguf"), "C:\\m");
  EXPECT_EQ(model_dir("model.gguf"), ".");
}

// Helpers for side models that lie next to the model file. put() writes a single byte, which is
// enough because the fake families record the path they are given. side() builds the text of a
// logged call without the family name, which each test puts in front.
class SideFileTest : public SessionTest {
 protected:
  void put(const char* name) { brelvo::testkit::write_file(dir_ / name, "x"); }
  std::string side(int kind, const char* name) {
    return "side(" + std::to_string(kind) + "," + (dir_ / name).string() + ")";
  }
  // Filters the log down to side model and description calls and keeps their order, so that one
  // comparison checks both what was loaded and in which sequence. Calls such as set_n_threads are
  // left out.
  std::vector<std::string> side_calls() {
    std::vector<std::string> out;
    for (const auto& c : w().calls()) {
      if (c.find(".side(") != std::string::npos || c.find(".set_description") != std::string::npos) out.push_back(c);
    }
    return out;
  }
};

using orvikasr::family::SideFile;
// The log shows the kind of a side file as a number, and a scoped enum does not convert to one by
// itself.
constexpr int K(SideFile k) { return static_cast<int>(k); }

// With no codec in the folder zonos still opens and makes no side call. Then both spellings exist,
// and dac-44khz-f16.gguf is chosen although it was written second, so the candidate list decides
// and not the age of the file. dia has to pick the same file.
TEST_F(SideFileTest, FirstCandidateWinsAndMissingOptionalFilesAreSkipped) {
  ASSERT_NE(open("zonos"), nullptr);
  EXPECT_TRUE(side_calls().empty());
  put("dac_44khz.gguf");
  put("dac-44khz-f16.gguf");
  w().clear_log();
  ASSERT_NE(open("zonos"), nullptr);
  EXPECT_EQ(side_calls(), std::vector<std::string>{"zonos_tts." + side(K(SideFile::kCodec), "dac-44khz-f16.gguf")});
  w().clear_log();
  ASSERT_NE(open("dia"), nullptr);
  EXPECT_EQ(side_calls(), std::vector<std::string>{"dia_tts." + side(K(SideFile::kCodec), "dac-44khz-f16.gguf")});
}

// The side models of four families share one folder, so each family must pick up its own files and
// leave the rest. The log is not cleared between the opens, which makes the expected list cover
// the order within a family as well as across them. The file names also mix endings: none, -f16
// and -q8_0.
TEST_F(SideFileTest, SeveralSideModelsInTheirOrder) {
  put("dots-tts-vocoder.gguf");
  put("dots-tts-spk-f16.gguf");
  put("confucius4-tts-s2a-f16.gguf");
  put("confucius4-tts-bigvgan-22k-q8_0.gguf");
  put("confucius4-tts-w2v-f16.gguf");
  put("fireredtts3-redae.gguf");
  put("wavtokenizer-decoder.gguf");
  ASSERT_NE(open("dots"), nullptr);
  ASSERT_NE(open("confucius4"), nullptr);
  ASSERT_NE(open("fireredtts3"), nullptr);
  ASSERT_NE(open("outetts"), nullptr);
  EXPECT_EQ(side_calls(), (std::vector<std::string>{
                              "dots_tts." + side(K(SideFile::kVocoder), "dots-tts-vocoder.gguf"),
                              "dots_tts." + side(K(SideFile::kSpeaker), "dots-tts-spk-f16.gguf"),
                              "confucius4_tts." + side(K(SideFile::kS2a), "confucius4-tts-s2a-f16.gguf"),
                              "confucius4_tts." + side(K(SideFile::kVocoder), "confucius4-tts-bigvgan-22k-q8_0.gguf"),
                              "confucius4_tts." + side(K(SideFile::kW2v), "confucius4-tts-w2v-f16.gguf"),
                              "fireredtts3_tts." + side(K(SideFile::kRedae), "fireredtts3-redae.gguf"),
                              "outetts." + side(K(SideFile::kCodec), "wavtokenizer-decoder.gguf"),
                          }));
}

// This tokenizer is an argument of the init rather than a side call after it, so it is checked in
// the open record. Searching for it after the init would be too late. If the file is missing the
// path is empty and the open still succeeds.
TEST_F(SideFileTest, BreezeTokenizerIsFoundBeforeTheInit) {
  ASSERT_NE(open("bt2"), nullptr);
  EXPECT_EQ(w().opens.back().tokenizer_path, "");
  put("qwen3-tts-tokenizer-12hz-f16.gguf");
  ASSERT_NE(open("bt2"), nullptr);
  EXPECT_EQ(w().opens.back().tokenizer_path, (dir_ / "qwen3-tts-tokenizer-12hz-f16.gguf").string());
}

// Three opens: without a file there is no side call, then the file in the model folder is used,
// then the switch wins over that file. The path from the switch does not exist here and is still
// handed on, so it is not checked first. The log keeps both later calls for the one comparison at
// the end.
TEST_F(SideFileTest, MeloTtsBertFromSwitchOrModelFolder) {
  ASSERT_NE(open("melotts"), nullptr);
  EXPECT_TRUE(side_calls().empty());
  put("bert-base-uncased.gguf");
  ASSERT_NE(open("melotts"), nullptr);
  ScopedEnv bert("ORVIKASR_MELOTTS_BERT", "/elsewhere/bert.gguf");
  ASSERT_NE(open("melo-tts"), nullptr);
  EXPECT_EQ(side_calls(), (std::vector<std::string>{
                              "melotts." + side(K(SideFile::kBert), "bert-base-uncased.gguf"),
                              "melotts.side(" + std::to_string(K(SideFile::kBert)) + ",/elsewhere/bert.gguf)",
                          }));
}

// Unlike the optional files above, a missing side model fails this open. By then the init has
// succeeded, so the context must be freed exactly once, which the single entry in frees shows.
TEST_F(SideFileTest, CosyVoiceNeedsAllThreeSideModels) {
  put("cosyvoice3-flow.gguf");
  put("cosyvoice3-hift-f16.gguf");
  EXPECT_EQ(open("cosyvoice3"), nullptr);
  EXPECT_EQ(w().frees, std::vector<std::string>{"cosyvoice3_tts"});
  put("voices.gguf");
  // The failed open may already have logged side calls for the files it did find, so the log
  // starts afresh before the complete open is compared.
  w().clear_log();
  ASSERT_NE(open("cosyvoice3"), nullptr);
  EXPECT_EQ(side_calls(), (std::vector<std::string>{
                              "cosyvoice3_tts." + side(K(SideFile::kFlow), "cosyvoice3-flow.gguf"),
                              "cosyvoice3_tts." + side(K(SideFile::kHift), "cosyvoice3-hift-f16.gguf"),
                              "cosyvoice3_tts." + side(K(SideFile::kVoices), "voices.gguf"),
                          }));
  // A path from the environment replaces the search for that one file, without a look at whether
  // it exists. The other two still come from the folder.
  ScopedEnv flow("COSYVOICE3_FLOW_PATH", "/not/checked.gguf");
  w().clear_log();
  ASSERT_NE(open("cosyvoice3-rl"), nullptr);
  EXPECT_EQ(side_calls().front(), "cosyvoice3_tts.side(" + std::to_string(K(SideFile::kFlow)) + ",/not/checked.gguf)");
  // Now the files are found but loading one of them reports an error. The result has to be the
  // same as for a missing file: a null session and one free. The list of frees is emptied first so
  // that this open alone is counted.
  w().side_rc[K(SideFile::kHift)] = -1;
  w().frees.clear();
  EXPECT_EQ(open("cosyvoice3"), nullptr);
  EXPECT_EQ(w().frees, std::vector<std::string>{"cosyvoice3_tts"});
}

// parler and parlertts report the same backend but fill different slots, and only the second one
// sends a description to the model. The session keeps the same text, 108 characters long; the
// quotes in the expected call belong to the log format. The session is held in s because its field
// is read after the call check.
TEST_F(SideFileTest, OnlyTheSecondParlerSlotGetsTheDescription) {
  ASSERT_NE(open("parler"), nullptr);
  EXPECT_TRUE(side_calls().empty());
  SessionPtr s = open("parlertts");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(side_calls(),
            std::vector<std::string>{"parler_tts.set_description('A female speaker delivers her words at a moderate "
                                     "pace with a clear and natural tone in a quiet environment.')"});
  EXPECT_EQ(s->voice_description.size(), 108u);
}

// Shows that the overrides belong to a thread. The barrier holds each open inside the fake init
// until the other one has arrived, so both have set their values before either goes on; with
// shared overrides one would see the other's. Both opens must reach the hook, since one thread
// alone would wait at the barrier forever.
TEST_F(SessionTest, ConcurrentOpensKeepTheirOwnOverrides) {
  std::barrier both(2);
  w().during_open = [&] { both.arrive_and_wait(); };
  auto run = [&](const std::string& path, orvikasr_session_params p) {
    SessionPtr s(orvikasr_session_open_with_params(path.c_str(), "gigaam", &p));
    EXPECT_NE(s, nullptr);
    // Checked inside the thread, because the main thread has its own copy and could not see a
    // value left behind here. Thread a is the telling one, as it opens with use_gpu 0.
    EXPECT_TRUE(orvikasr::orvikasr_session_detail::open_overrides().use_gpu);  // restored after the open
  };
  const std::string a = (dir_ / "a.gguf").string(), b = (dir_ / "b.gguf").string();
  std::thread ta(run, a, orvikasr_session_params{2, 2, 0, 5, 0, 1});
  std::thread tb(run, b, orvikasr_session_params{2, 6, 1, 9, 1, 2});
  ta.join();
  tb.join();
  ASSERT_EQ(w().opens.size(), 2u);
  // The threads may record their opens in either order, so a record is matched to its caller by
  // the model path and not by its index.
  for (const fake::OpenRecord& r : w().opens) {
    const bool is_a = r.model_path == a;
    EXPECT_EQ(r.n_threads, is_a ? 2 : 6);
    EXPECT_EQ(r.use_gpu, !is_a);
    EXPECT_EQ(r.verbosity, is_a ? 5 : 9);
    EXPECT_EQ(r.flash_attn, !is_a);
  }
}

// A normal open fills one slot, so this session is put together by hand to hold a context in each
// of them, including fireredpunc, which cannot be opened by name. orvikasr_session_close() takes
// over the raw pointer, so nothing here deletes it.
TEST_F(SessionTest, CloseFreesEverySlotInSlotOrder) {
  auto* s = new orvikasr_session;
  std::vector<std::string> expected;
  // Fill the slots back to front, so that the free order cannot follow the fill order.
  for (int32_t i = orvikasr::family::kSlotCount - 1; i >= 0; --i) {
    // The index is signed because the loop counts down past 0 to end; an unsigned one would wrap
    // around and never stop.
    const Slot slot = static_cast<Slot>(i);
    const orvikasr::family::FamilyOps* ops = orvikasr::family::ops(slot);
    orvikasr::family::OpenArgs args;
    args.model_path = "m";
    s->slots[static_cast<size_t>(i)] = ops->open(args);
    // The operations are stored beside the context they opened. Each context needs the table of
    // its own family to be freed, so the two arrays must be filled at the same index.
    s->slot_ops[static_cast<size_t>(i)] = ops;
  }
  for (int32_t i = 0; i < orvikasr::family::kSlotCount; ++i) {
    expected.push_back(orvikasr::family::family_name(static_cast<Slot>(i)));
  }
  orvikasr_session_close(s);
  EXPECT_EQ(w().frees, expected);
  // The expected list is built from the slot numbers themselves, so a reordered enum would still
  // match it. These fixed names at the start, at index 22 and at the end tie the order down.
  EXPECT_EQ(expected.front(), "whisper");
  EXPECT_EQ(expected[22], "wav2vec2");
  EXPECT_EQ(expected.back(), "fireredpunc");
}

}  // namespace
