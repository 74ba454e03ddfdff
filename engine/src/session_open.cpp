// Backend detection from a GGUF file's architecture, and the open of a named
// backend: the alias chain, canonical names, the parameter fields each family
// receives and the side files looked up beside the model.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/orvikasr_env.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "orvikasr.h"
#include "session.h"

using orvikasr_family::FamilyOps;
using orvikasr_family::OpenArgs;
using orvikasr_family::SideFile;
using orvikasr_family::Slot;

namespace {

// --- Detection ---------------------------------------------------------------

struct ArchRow {
  const char* backend;
  std::vector<const char*> architectures;
};

const std::vector<ArchRow>& arch_table() {
  // clang-format off
  static const std::vector<ArchRow> rows = {
      {"whisper", {"whisper"}},
      {"sidon", {"sidon"}},
      {"nemotron", {"nemotron", "nemotron-asr", "nemotron-streaming"}},
      {"gigaam", {"gigaam"}},
      {"parakeet", {"parakeet", "parakeet-tdt", "parakeet-ja", "parakeet_ja"}},
      {"canary", {"canary"}},
      {"canary-qwen", {"canary_qwen", "canary-qwen"}},
      {"fastconformer-ctc", {"canary-ctc", "fastconformer-ctc", "stt-fastconformer-ctc", "stt_fastconformer_ctc"}},
      {"lfm2-audio", {"lfm2-audio"}},
      {"mini-omni2", {"mini-omni2"}},
      {"cohere", {"cohere", "cohere-transcribe"}},
      {"qwen3", {"qwen3-asr", "qwen3_asr", "qwen3asr"}},
      {"voxtral", {"voxtral"}},
      {"voxtral4b", {"voxtral4b", "voxtral-4b", "voxtral_4b"}},
      {"higgs-stt", {"higgs-stt", "higgs_stt", "higgs-audio-v3-stt"}},
      {"granite", {"granite-speech", "granite_speech", "granitespeech"}},
      {"granite-4.1-nar", {"granite-nle", "granite_nle", "granitenle"}},
      {"wav2vec2", {"wav2vec2", "wav2vec2-ctc", "hubert", "hubert-ctc", "data2vec", "data2vec-audio", "data2vec_audio"}},
      {"glm-asr", {"glmasr", "glm-asr", "glm_asr"}},
      {"kyutai-stt", {"kyutai-stt", "kyutai_stt", "kyutaistt"}},
      {"firered-asr", {"firered-asr", "firered_asr", "firered", "firereadasr", "firered-lid", "firered_lid"}},
      {"fireredpunc", {"fireredpunc"}},
      {"moonshine", {"moonshine", "moonshine-tiny", "moonshine-base"}},
      {"moonshine-streaming", {"moonshine_streaming"}},
      {"gemma4-e2b", {"gemma4e2b", "gemma4_e2b"}},
      {"omniasr", {"omniasr", "omniasr-ctc", "omniasr_ctc", "omniasr-300m", "omniasr-llm", "omniasr_llm"}},
      {"mimo-asr", {"mimo_asr", "mimo-asr"}},
      {"ark-asr", {"arkasr", "ark-asr", "ark_asr"}},
      {"moss-audio", {"moss_audio", "moss-audio"}},
      {"hojo-asr", {"hojo_asr", "hojo-asr"}},
      {"moss-transcribe", {"moss_transcribe", "moss-transcribe"}},
      {"moss-diarize", {"moss_transcribe_diarize", "moss-transcribe-diarize", "moss_diarize", "moss-diarize"}},
      {"funasr", {"funasr", "fun_asr", "fun-asr"}},
      {"paraformer", {"paraformer"}},
      {"sensevoice", {"sensevoice", "sense_voice", "sense-voice", "sensevoicesmall"}},
      {"vibevoice",
       {"vibevoice", "vibevoice-asr", "vibevoice_asr", "vibevoice-bitnet", "vibevoice-asr-bitnet", "vibevoice_bitnet"}},
      {"vibevoice-tts", {"vibevoice-tts"}},
      {"qwen3-tts", {"qwen3-tts", "qwen3_tts", "qwen3tts"}},
      {"bt2-tts", {"breeze-tts-2", "breeze_tts_2", "breeze-tts2"}},
      {"miotts", {"miotts", "mio-tts"}},
      {"moss-tts", {"moss-tts", "moss_tts", "moss-tts-delay"}},
      {"moss-tts-local", {"moss-tts-local", "moss_tts_local"}},
      {"orpheus", {"orpheus"}},
      {"kokoro", {"kokoro", "styletts2", "styletts2-ljspeech"}},
      {"voxcpm2-tts", {"voxcpm2", "voxcpm2-tts", "voxcpm2_tts"}},
      {"voxcpm2-vae", {"voxcpm2-vae", "voxcpm2_vae"}},
      {"cosyvoice3-tts", {"cosyvoice3", "cosyvoice3-tts", "cosyvoice3_tts", "cosyvoice3-llm"}},
      {"cosyvoice3-tts-rl", {"cosyvoice3-rl", "cosyvoice3-tts-rl", "cv3-rl"}},
      {"fastpitch", {"fastpitch", "fastpitch-tts", "fastpitch_tts"}},
      {"bananamind-tts", {"bananamind_tts", "bananamind-tts"}},
      {"omnivoice", {"omnivoice", "omnivoice-tts", "omnivoice_tts"}},
      {"piper", {"piper", "piper-tts", "piper_tts", "vits"}},
      {"melotts", {"melotts", "melo-tts", "melo_tts", "vits2"}},
      {"f5-tts", {"f5-tts", "f5_tts", "f5tts"}},
      {"supertonic", {"supertonic-tts", "supertonic_tts", "supertonic"}},
      {"irodori-tts", {"irodori-tts", "irodori_tts", "irodori"}},
      {"chatterbox", {"chatterbox", "chatterbox_turbo", "kartoffelbox"}},
      {"tada", {"tada", "tada-tts", "tada-1b", "tada-tts-1b", "tada-3b-ml"}},
      {"voxtral-tts", {"voxtral-tts", "voxtral_tts"}},
      {"kugelaudio", {"kugelaudio", "kugelaudio-tts", "kugelaudio_tts"}},
      {"zonos", {"zonos", "zonos-tts", "zonos_tts"}},
      {"indextts", {"indextts", "indextts.gpt", "indextts-1.5", "indextts_1_5"}},
      {"outetts", {"outetts", "oute-tts", "oute_tts"}},
      {"pocket-tts", {"pocket-tts", "pocket_tts", "pockettts"}},
      {"speecht5", {"speecht5", "speecht5-tts", "speecht5_tts"}},
      {"bark", {"bark", "bark-tts", "bark_tts"}},
      {"dia", {"dia", "dia-tts", "dia_tts"}},
      {"dots-tts", {"dots-tts", "dots_tts", "dots.tts"}},
      {"fireredtts3", {"fireredtts3", "fireredtts3-redae"}},
      {"confucius4-tts", {"confucius4-tts", "confucius4_tts", "confucius4"}},
      {"csm", {"csm", "csm-tts", "csm_tts"}},
      {"parler-tts", {"parler-tts", "parler_tts", "parlertts"}},
      {"m2m100", {"m2m100", "m2m_100"}},
      {"madlad", {"t5"}},
      {"htdemucs", {"htdemucs", "demucs"}},
      {"mel-band-roformer", {"mel-band-roformer", "mel_band_roformer"}},
      {"crepe", {"crepe"}},
      {"btc-chords", {"btc"}},
      {"tabcnn", {"tabcnn"}},
      {"rvc-svc", {"rvc"}},
      {"beat-this", {"beat-this"}},
      {"piano-transcription", {"piano-transcription", "piano_transcription"}},
      {"basic-pitch", {"basic-pitch", "basic_pitch"}},
      {"mt3", {"mt3"}},
      {"onsets-and-frames", {"onsets-and-frames", "onsets_and_frames"}},
      {"hft-transformer", {"hft-transformer", "hft_transformer"}},
  };
  // clang-format on
  return rows;
}

const char* backend_for_architecture(const std::string& arch) {
  for (const ArchRow& row : arch_table()) {
    for (const char* a : row.architectures) {
      if (arch == a) return row.backend;
    }
  }
  return "";
}

// --- The open's dispatch chain ---------------------------------------------------

// Parameter fields handed to a family.
enum : uint32_t {
  kT = 1u << 0,      // n_threads
  kV = 1u << 1,      // the verbosity override
  kG = 1u << 2,      // the use_gpu override
  kF = 1u << 3,      // the flash_attn override
  kS = 1u << 4,      // the session's own use_gpu (always true)
  kV1 = 1u << 5,     // the verbosity override, at least 1
  kVZero = 1u << 6,  // verbosity 0
  kVOne = 1u << 7,   // verbosity 1
};

enum class Step {
  kNone,
  kXasr,
  kZonos,
  kOutetts,
  kDia,
  kDots,
  kFireredtts3,
  kBreezeTts2,
  kConfucius4,
  kParlerDescription,
  kCosyvoice3,
  kMelotts,
  kThreadsAfterInit,
  kTada,
};

struct OpenEntry {
  std::vector<std::string_view> names;
  const char* canonical;  // null: the name stays as given
  Slot slot;
  uint32_t fields;
  Step step;
  bool prefix;  // the one entry that matches by prefix
};

const std::vector<OpenEntry>& open_entries() {
  // The first four entries are the names recognised by their exact text
  // before the chain; their order here is the order in which they are tried.
  // clang-format off
  static const std::vector<OpenEntry> entries = {
      {{"xasr"}, nullptr, Slot::xasr, kT | kV | kG, Step::kXasr, false},
      {{"gigaam"}, nullptr, Slot::gigaam, kT | kF | kV | kG, Step::kNone, false},
      {{"whisper"}, nullptr, Slot::whisper, kG | kF, Step::kNone, false},
      {{"parakeet", "reazonspeech"}, nullptr, Slot::parakeet, kT | kF | kV | kG, Step::kNone, false},
      {{"dolphin"}, nullptr, Slot::dolphin, kT | kV | kG, Step::kNone, false},
      {{"nemotron"}, nullptr, Slot::nemotron, kT | kF | kV | kG, Step::kNone, false},
      {{"canary"}, nullptr, Slot::canary, kT | kF | kV | kG, Step::kNone, false},
      {{"canary-qwen"}, nullptr, Slot::canary_qwen, kT | kV | kG | kF, Step::kNone, false},
      {{"lfm2-audio"}, nullptr, Slot::lfm2_audio, kT | kV | kG, Step::kNone, false},
      {{"mini-omni2", "mini_omni2", "miniomni2"}, nullptr, Slot::mini_omni2, kT | kV | kG, Step::kNone, false},
      {{"sidon"}, nullptr, Slot::sidon, kT | kV | kG, Step::kNone, false},
      {{"qwen3", "mega-asr", "mega_asr", "megaasr", "raon-speech"}, nullptr, Slot::qwen3_asr, kT | kV | kG | kF,
       Step::kNone, false},
      {{"higgs-stt", "higgs_stt", "higgs-audio-v3-stt"}, nullptr, Slot::higgs_stt, kT | kV | kG | kF, Step::kNone,
       false},
      {{"cohere"}, nullptr, Slot::cohere, kT | kF | kG | kV, Step::kNone, false},
      {{"granite", "granite-4.1", "granite-4.1-plus"}, nullptr, Slot::granite_speech, kT | kV | kG | kF, Step::kNone,
       false},
      {{"granite-4.1-nar", "granite-nle", "granite_nle"}, nullptr, Slot::granite_nle, kT | kV | kG, Step::kNone, false},
      {{"funasr"}, nullptr, Slot::funasr, kT | kV | kG, Step::kNone, false},
      {{"paraformer"}, nullptr, Slot::paraformer, kT | kV | kG | kF, Step::kNone, false},
      {{"sensevoice"}, nullptr, Slot::sensevoice, kT | kV | kG, Step::kNone, false},
      {{"fastconformer-ctc", "canary-ctc"}, nullptr, Slot::canary_ctc, kT | kVZero, Step::kNone, false},
      {{"voxtral"}, nullptr, Slot::voxtral, kT | kV | kG | kF, Step::kNone, false},
      {{"voxtral4b"}, nullptr, Slot::voxtral4b, kT | kV | kG | kF, Step::kNone, false},
      {{"wav2vec2", "hubert", "data2vec"}, nullptr, Slot::wav2vec2, 0, Step::kNone, false},
      {{"vibevoice", "vibevoice-streaming", "vibevoice-tts", "vibevoice-1.5b", "vibevoice-tts-1.5b",
        "vibevoice-tts-base"},
       "vibevoice", Slot::vibevoice, kT | kV | kG | kF, Step::kNone, false},
      {{"kugelaudio", "kugelaudio-tts"}, "kugelaudio", Slot::kugelaudio, kT | kV | kG | kF, Step::kNone, false},
      {{"zonos", "zonos-tts"}, "zonos", Slot::zonos_tts, kT | kV | kG, Step::kZonos, false},
      {{"qwen3-tts", "qwen3_tts", "qwen3tts", "qwen3-tts-base", "qwen3-tts-1.7b-base", "qwen3-tts-customvoice",
        "gwen-tts"},
       nullptr, Slot::qwen3_tts, kT | kV | kG | kF, Step::kNone, false},
      {{"miotts", "mio-tts"}, nullptr, Slot::miotts, kT | kV | kS, Step::kNone, false},
      {{"piano-transcription", "piano_transcription"}, nullptr, Slot::piano_transcription, kT | kV | kS, Step::kNone,
       false},
      {{"basic-pitch", "basic_pitch"}, nullptr, Slot::basic_pitch, kT | kV | kS, Step::kNone, false},
      {{"mt3"}, nullptr, Slot::mt3, kT | kV | kS, Step::kNone, false},
      {{"onsets-and-frames", "onsets_and_frames"}, nullptr, Slot::onsets_and_frames, kT | kV | kS, Step::kNone, false},
      {{"hft-transformer", "hft_transformer"}, nullptr, Slot::hft_transformer, kT | kV | kS, Step::kNone, false},
      {{"moss-tts", "moss_tts", "mosstts"}, nullptr, Slot::moss_tts, kT | kV | kG | kF, Step::kNone, false},
      {{"moss-tts-local", "moss_tts_local"}, nullptr, Slot::moss_tts_local, kT | kV | kG | kF, Step::kNone, false},
      {{"omnivoice", "omnivoice-tts", "omnivoice-singing"}, nullptr, Slot::omnivoice, kT | kV | kG | kF, Step::kNone,
       false},
      {{"mel-band-roformer", "mel_band_roformer", "melbandroformer", "mbr"}, nullptr, Slot::mel_band_roformer, kT | kG,
       Step::kNone, false},
      {{"htdemucs", "demucs"}, nullptr, Slot::htdemucs, kT | kG, Step::kNone, false},
      {{"rvc", "rvc-svc", "svc"}, nullptr, Slot::rvc_svc, kT | kG, Step::kNone, false},
      {{"tabcnn", "tab", "tablature"}, nullptr, Slot::tabcnn, kT, Step::kNone, false},
      {{"btc", "btc-chords", "chords"}, nullptr, Slot::btc_chords, kT, Step::kNone, false},
      {{"beat-this", "beatthis", "beats"}, nullptr, Slot::beat_this, kT, Step::kNone, false},
      {{"crepe", "crepe-tiny", "crepe-full"}, nullptr, Slot::crepe, kT, Step::kNone, false},
      {{"glm-asr", "glmasr", "glm", "glm_asr"}, nullptr, Slot::glm_asr, kT, Step::kNone, false},
      {{"kyutai-stt", "kyutai", "moshi-stt", "kyutai-stt-2.6b"}, nullptr, Slot::kyutai_stt, kT, Step::kNone, false},
      {{"firered-asr", "firered"}, nullptr, Slot::firered_asr, kT | kG, Step::kNone, false},
      {{"moonshine"}, nullptr, Slot::moonshine, kT | kG, Step::kNone, false},
      {{"moonshine-streaming"}, nullptr, Slot::moonshine_streaming, kT | kG, Step::kNone, false},
      {{"gemma4-e2b"}, nullptr, Slot::gemma4_e2b, kT, Step::kNone, false},
      {{"omniasr"}, nullptr, Slot::omniasr, kT, Step::kNone, true},
      {{"orpheus", "orpheus-tts"}, "orpheus", Slot::orpheus, kV | kG | kF, Step::kThreadsAfterInit, false},
      {{"kokoro", "kokoro-tts"}, "kokoro", Slot::kokoro, kG | kF, Step::kThreadsAfterInit, false},
      {{"voxtral-tts"}, nullptr, Slot::voxtral_tts, kT | kG, Step::kNone, false},
      {{"chatterbox", "chatterbox-tts", "chatterbox-turbo", "chatterbox_turbo", "chatterbox-nano", "chatterbox_nano",
        "chatterbox-finnish-nano", "chatterbox_finnish_nano", "kartoffelbox", "kartoffelbox-turbo",
        "kartoffelbox_turbo", "lahgtna", "lahgtna-chatterbox", "lahgtna-chatterbox-v1"},
       "chatterbox", Slot::chatterbox, kT | kV1 | kG | kF, Step::kNone, false},
      {{"bananamind-tts", "bananamind_tts", "bananamind", "banana-tts"}, "bananamind-tts", Slot::bananamind_tts,
       kT | kV | kG, Step::kNone, false},
      {{"tada", "tada-tts", "tada-1b", "tada-tts-1b", "tada-3b", "tada-3b-ml"}, "tada", Slot::tada, kT | kV1 | kG,
       Step::kTada, false},
      {{"outetts", "oute-tts", "oute_tts"}, "outetts", Slot::outetts, kT | kV | kG | kF, Step::kOutetts, false},
      {{"csm", "csm-tts", "sesame", "sesame-csm"}, "csm", Slot::csm_tts, kT | kV | kG, Step::kNone, false},
      {{"dia", "dia-tts", "dia-1.6b", "dia_tts"}, "dia", Slot::dia_tts, kT | kV | kG, Step::kDia, false},
      {{"dots", "dots-tts", "dots_tts", "dots.tts"}, "dots-tts", Slot::dots_tts, kT | kV | kG, Step::kDots, false},
      {{"fireredtts3", "fireredtts3-tts", "firered-tts3"}, "fireredtts3", Slot::fireredtts3_tts, kT | kV | kG,
       Step::kFireredtts3, false},
      {{"bt2-tts", "bt2", "bt2tts", "breeze-tts-2", "breeze_tts_2", "breeze-tts2"}, "bt2-tts", Slot::breeze_tts_2,
       kT | kV | kG, Step::kBreezeTts2, false},
      {{"confucius4-tts", "confucius4_tts", "confucius4"}, "confucius4-tts", Slot::confucius4_tts, kT | kV | kG,
       Step::kConfucius4, false},
      {{"pocket-tts", "pocket_tts", "pocket", "pocket-tts-de", "pocket-tts-es", "pocket-tts-it", "pocket-tts-pt",
        "pocket-tts-fr"},
       "pocket-tts", Slot::pocket_tts, kT | kV | kG, Step::kNone, false},
      {{"fastpitch", "fastpitch-tts", "fastpitch_tts"}, "fastpitch", Slot::fastpitch_tts, kT | kV | kG, Step::kNone,
       false},
      {{"parler-tts", "parler_tts", "parler"}, "parler-tts", Slot::parler_tts, kT | kV | kG, Step::kNone, false},
      {{"speecht5", "speecht5-tts", "speecht5_tts"}, "speecht5", Slot::speecht5_tts, kT | kV | kG, Step::kNone, false},
      {{"bark", "bark-tts", "bark_tts"}, "bark", Slot::bark, kT | kV | kG, Step::kNone, false},
      {{"parlertts"}, "parler-tts", Slot::parler_tts_2, kT | kV | kG | kF, Step::kParlerDescription, false},
      {{"voxcpm2-tts", "voxcpm2", "voxcpm2_tts"}, "voxcpm2-tts", Slot::voxcpm2, kT | kV | kG | kF, Step::kNone, false},
      {{"voxcpm2-vae", "voxcpm2_vae", "voxcpm2-upscaler"}, "voxcpm2-vae", Slot::voxcpm2_vae, kT | kV | kG,
       Step::kNone, false},
      {{"cosyvoice3-tts", "cosyvoice3", "cosyvoice3-llm", "cosyvoice3-tts-rl", "cosyvoice3-rl"}, "cosyvoice3-tts",
       Slot::cosyvoice3_tts, kT | kV | kG | kF, Step::kCosyvoice3, false},
      {{"indextts", "indextts-1.5"}, "indextts", Slot::indextts, kT | kV | kG, Step::kNone, false},
      {{"f5-tts", "f5tts", "f5", "raon", "raon-1b"}, "f5-tts", Slot::f5_tts, kT | kV | kG, Step::kNone, false},
      {{"irodori-tts", "irodori_tts", "irodori"}, "irodori-tts", Slot::irodori_tts, kT | kV | kG, Step::kNone, false},
      {{"supertonic", "supertonic-tts", "supertonic_tts", "supertonic3", "supertonic-3"}, "supertonic",
       Slot::supertonic, kT | kV | kG, Step::kNone, false},
      {{"piper", "piper-tts"}, "piper", Slot::piper_tts, kT | kV | kG, Step::kNone, false},
      {{"melotts", "melo-tts", "melo"}, "melotts", Slot::melotts, kT | kV | kG, Step::kMelotts, false},
      {{"m2m100", "m2m-100", "translate", "m2m100-wmt21"}, "m2m100", Slot::m2m100, kT | kVOne | kG, Step::kNone,
       false},
      {{"madlad", "t5"}, "madlad", Slot::t5_translate, kT | kV | kG, Step::kNone, false},
      {{"mimo-asr", "mimo_asr", "mimo"}, "mimo-asr", Slot::mimo_asr, kT, Step::kNone, false},
      {{"ark-asr", "ark_asr", "arkasr", "ark"}, "ark-asr", Slot::ark_asr, kT | kV | kG, Step::kNone, false},
      {{"moss-audio", "moss_audio", "mossaudio"}, "moss-audio", Slot::moss_audio, kT | kV | kG, Step::kNone, false},
      {{"hojo-asr", "hojo_asr", "hojo"}, "hojo-asr", Slot::hojo_asr, kT | kV | kG, Step::kNone, false},
      {{"moss-transcribe", "moss_transcribe", "mosstranscribe"}, "moss-transcribe", Slot::moss_transcribe,
       kT | kV | kG, Step::kNone, false},
      {{"moss-diarize", "moss_diarize", "moss-transcribe-diarize", "moss_transcribe_diarize"}, "moss-diarize",
       Slot::moss_diarize, kT | kV | kG, Step::kNone, false},
  };
  // clang-format on
  return entries;
}

const OpenEntry* find_entry(std::string_view name) {
  for (const OpenEntry& e : open_entries()) {
    for (std::string_view alias : e.names) {
      if (e.prefix ? name.substr(0, alias.size()) == alias : name == alias) return &e;
    }
  }
  return nullptr;
}

constexpr const char kParlerDescription[] =
    "A female speaker delivers her words at a moderate pace with a clear and natural tone in a quiet environment.";

// Plain environment value that counts only when set and non-empty.
const char* nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

const char* nonempty_switch(const char* canonical) {
  const char* v = orvikasr_env::get(canonical, nullptr);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

OpenArgs build_args(const orvikasr_session& s, const OpenEntry& e) {
  const auto& ov = orvikasr_session_detail::open_overrides();
  OpenArgs a;
  a.model_path = s.model_path.c_str();
  if (e.fields & kT) a.n_threads = s.n_threads;
  if (e.fields & kV) a.verbosity = ov.verbosity;
  if (e.fields & kV1) a.verbosity = ov.verbosity < 1 ? 1 : ov.verbosity;
  if (e.fields & kVZero) a.verbosity = 0;
  if (e.fields & kVOne) a.verbosity = 1;
  if (e.fields & kG) a.use_gpu = ov.use_gpu;
  if (e.fields & kS) a.use_gpu = s.use_gpu;
  if (e.fields & kF) a.flash_attn = ov.flash_attn;

  if (e.step == Step::kXasr) {
    // Leading-integer rule: a set but non-numeric value gives 0.
    if (const char* v = std::getenv("ORVIKASR_XASR_CHUNK_MS")) {
      a.xasr_chunk_ms = static_cast<int32_t>(orvikasr_env::leading_int(v));
    }
    if (const char* v = std::getenv("ORVIKASR_XASR_TAIL_PAD_MS")) {
      a.xasr_tail_pad_ms = static_cast<int32_t>(orvikasr_env::leading_int(v));
    }
  } else if (e.step == Step::kTada) {
    if (const char* v = nonempty_switch("ORVIKASR_TADA_NUM_CANDIDATES")) {
      const int64_t n = orvikasr_env::leading_int(v);
      if (n > 0) a.tada.num_candidates = static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n);
    }
    if (const char* v = nonempty_switch("ORVIKASR_TADA_DO_SAMPLE")) {
      a.tada.do_sample = std::strchr("0fFnN", v[0]) == nullptr;
    }
    if (const char* v = nonempty_switch("ORVIKASR_TADA_TEMPERATURE")) a.tada.temperature = std::strtof(v, nullptr);
    if (const char* v = nonempty_switch("ORVIKASR_TADA_TOP_P")) a.tada.top_p = std::strtof(v, nullptr);
    if (const char* v = nonempty_switch("ORVIKASR_TADA_REPETITION_PENALTY")) {
      a.tada.repetition_penalty = std::strtof(v, nullptr);
    }
    if (const char* v = nonempty_switch("ORVIKASR_TADA_TOP_K")) {
      a.tada.top_k = static_cast<int32_t>(orvikasr_env::leading_int(v));
    }
  } else if (e.step == Step::kBreezeTts2) {
    a.tokenizer_path =
        orvikasr_session_detail::find_side_file(orvikasr_session_detail::model_dir(s.model_path),
                                                {"qwen3-tts-tokenizer-12hz.gguf", "qwen3-tts-tokenizer-12hz-f16.gguf"});
  }
  return a;
}

// Hands the first candidate found beside the model to the family; the
// setter's result is not used (these side models are optional).
void offer_side_file(orvikasr_session& s, Slot slot, SideFile kind, std::initializer_list<const char*> candidates) {
  const FamilyOps* ops = s.ops(slot);
  const std::string path =
      orvikasr_session_detail::find_side_file(orvikasr_session_detail::model_dir(s.model_path), candidates);
  if (path.empty() || ops->set_side_file == nullptr) return;
  ops->set_side_file(s.ctx(slot), kind, path.c_str());
}

// CosyVoice3 needs all three side models: a path from its override switch
// (taken as it is) or found beside the model, loaded in this order.
bool load_cosyvoice3_side_files(orvikasr_session& s) {
  const FamilyOps* ops = s.ops(Slot::cosyvoice3_tts);
  const std::string dir = orvikasr_session_detail::model_dir(s.model_path);
  struct Need {
    const char* env;
    SideFile kind;
    std::initializer_list<const char*> candidates;
  };
  const Need needs[] = {
      {"COSYVOICE3_FLOW_PATH",
       SideFile::kFlow,
       {"cosyvoice3-flow-f16.gguf", "cosyvoice3-flow-q8_0.gguf", "cosyvoice3-flow.gguf"}},
      {"COSYVOICE3_HIFT_PATH", SideFile::kHift, {"cosyvoice3-hift-f16.gguf", "cosyvoice3-hift.gguf"}},
      {"COSYVOICE3_VOICES_PATH", SideFile::kVoices, {"cosyvoice3-voices.gguf", "voices.gguf"}},
  };
  std::string paths[3];
  for (size_t i = 0; i < 3; ++i) {
    const char* v = nonempty_env(needs[i].env);
    paths[i] = v != nullptr ? std::string(v) : orvikasr_session_detail::find_side_file(dir, needs[i].candidates);
  }
  for (size_t i = 0; i < 3; ++i) {
    if (paths[i].empty() || ops->set_side_file == nullptr) return false;
    if (ops->set_side_file(s.ctx(Slot::cosyvoice3_tts), needs[i].kind, paths[i].c_str()) != 0) return false;
  }
  return true;
}

// The entry's steps after a successful init; false fails the open.
bool further_steps(orvikasr_session& s, const OpenEntry& e) {
  const Slot slot = e.slot;
  const FamilyOps* ops = s.ops(slot);
  void* ctx = s.ctx(slot);
  switch (e.step) {
    case Step::kZonos:
      offer_side_file(s, slot, SideFile::kCodec, {"dac-44khz-f16.gguf", "dac-44khz.gguf", "dac_44khz.gguf"});
      break;
    case Step::kOutetts:
      offer_side_file(s, slot, SideFile::kCodec, {"wavtokenizer-decoder-f16.gguf", "wavtokenizer-decoder.gguf"});
      break;
    case Step::kDia:
      offer_side_file(s, slot, SideFile::kCodec,
                      {"dac-44khz-f16.gguf", "dac-44khz.gguf", "dac_44khz.gguf", "dia-dac-44khz.gguf"});
      break;
    case Step::kDots:
      offer_side_file(s, slot, SideFile::kVocoder,
                      {"dots-tts-soar-vocoder-f16.gguf", "dots-tts-vocoder-f16.gguf", "dots-tts-vocoder.gguf"});
      offer_side_file(s, slot, SideFile::kSpeaker,
                      {"dots-tts-soar-spk-f16.gguf", "dots-tts-soar-spk.gguf", "dots-tts-spk-f16.gguf"});
      break;
    case Step::kFireredtts3:
      offer_side_file(s, slot, SideFile::kRedae,
                      {"fireredtts3-redae-f16.gguf", "fireredtts3-redae-q8_0.gguf", "fireredtts3-redae-q4_k.gguf",
                       "fireredtts3-redae.gguf"});
      break;
    case Step::kConfucius4:
      offer_side_file(s, slot, SideFile::kS2a,
                      {"confucius4-tts-s2a-q4_k.gguf", "confucius4-tts-s2a-q8_0.gguf", "confucius4-tts-s2a-f16.gguf"});
      offer_side_file(s, slot, SideFile::kVocoder,
                      {"confucius4-tts-bigvgan-22k-f16.gguf", "confucius4-tts-bigvgan-22k-q8_0.gguf"});
      offer_side_file(s, slot, SideFile::kW2v, {"confucius4-tts-w2v-f16.gguf", "confucius4-tts-w2v-q8_0.gguf"});
      break;
    case Step::kParlerDescription:
      s.parler_description = kParlerDescription;
      if (ops->set_description != nullptr) ops->set_description(ctx, s.parler_description.c_str());
      break;
    case Step::kCosyvoice3:
      return load_cosyvoice3_side_files(s);
    case Step::kMelotts: {
      std::string path;
      if (const char* v = nonempty_switch("ORVIKASR_MELOTTS_BERT")) {
        path = v;
      } else {
        path = orvikasr_session_detail::find_side_file(orvikasr_session_detail::model_dir(s.model_path),
                                                       {"bert-base-uncased.gguf"});
      }
      if (!path.empty() && ops->set_side_file != nullptr) ops->set_side_file(ctx, SideFile::kBert, path.c_str());
      break;
    }
    case Step::kThreadsAfterInit:
      if (ops->set_n_threads != nullptr) ops->set_n_threads(ctx, s.n_threads);
      break;
    case Step::kNone:
    case Step::kXasr:
    case Step::kBreezeTts2:
    case Step::kTada:
      break;
  }
  return true;
}

void load_gpu_backends_once() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_backend_load_all(); });
}

}  // namespace

namespace orvikasr_session_detail {

std::string model_dir(const std::string& model_path) {
  const size_t cut = model_path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : model_path.substr(0, cut);
}

std::string find_side_file(const std::string& dir, std::initializer_list<const char*> candidates) {
  for (const char* name : candidates) {
    std::string path = dir + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
      return path;
    }
  }
  return {};
}

}  // namespace orvikasr_session_detail

extern "C" int32_t orvikasr_detect_backend_from_gguf(const char* model_path, char* out, int32_t size) {
  if (model_path == nullptr || out == nullptr || size < 1) return -1;
  out[0] = '\0';
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  gguf_context* g = gguf_init_from_file(model_path, params);
  if (g == nullptr) return -2;
  const int64_t key = gguf_find_key(g, "general.architecture");
  if (key < 0) {
    gguf_free(g);
    return -3;
  }
  // gguf_get_val_str aborts on a key of another type: check the type first.
  if (gguf_get_kv_type(g, key) != GGUF_TYPE_STRING) {
    gguf_free(g);
    return -4;
  }
  const char* arch = gguf_get_val_str(g, key);
  const char* name = arch != nullptr && arch[0] != '\0' ? backend_for_architecture(arch) : "";
  const size_t len = std::min(std::strlen(name), static_cast<size_t>(size - 1));
  std::memcpy(out, name, len);
  out[len] = '\0';
  gguf_free(g);
  return static_cast<int32_t>(len);
}

extern "C" orvikasr_session* orvikasr_session_open_explicit(const char* model_path, const char* backend,
                                                            int32_t n_threads) {
  if (model_path == nullptr || backend == nullptr) return nullptr;
  try {
    if (orvikasr_session_detail::open_overrides().use_gpu) load_gpu_backends_once();
    const OpenEntry* e = find_entry(backend);
    if (e == nullptr) return nullptr;

    struct Destroy {
      void operator()(orvikasr_session* p) const { orvikasr_session_detail::destroy_session(p); }
    };
    std::unique_ptr<orvikasr_session, Destroy> s(new orvikasr_session);
    s->model_path = model_path;
    s->backend = e->canonical != nullptr ? e->canonical : backend;
    s->n_threads = n_threads < 1 ? 4 : n_threads;

    const FamilyOps* ops = orvikasr_family::ops(e->slot);
    if (ops == nullptr || ops->open == nullptr) {
      std::fprintf(stderr, "orvikasr: backend '%s' needs the %s family, which is not built into this engine\n", backend,
                   orvikasr_family::family_name(e->slot));
      return nullptr;
    }
    const OpenArgs args = build_args(*s, *e);
    void* ctx = ops->open(args);
    if (ctx == nullptr) {
      if (e->step == Step::kTada) std::fprintf(stderr, "orvikasr: failed to init tada from '%s'\n", model_path);
      return nullptr;
    }
    s->slots[static_cast<size_t>(e->slot)] = ctx;
    s->slot_ops[static_cast<size_t>(e->slot)] = ops;
    if (!further_steps(*s, *e)) return nullptr;
    return s.release();
  } catch (...) {
    std::fprintf(stderr, "orvikasr[session]: out of memory while opening '%s'\n", model_path);
    return nullptr;
  }
}
