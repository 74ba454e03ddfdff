#include "prompts.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/orvikasr_env.h"
#include "language_names.h"

namespace orvikasr {

namespace {

std::atomic<bool> g_raon_warned{false};

std::string name_of(const char* language) { return language_name_for_code(language); }

PromptPiece control(const char* text, int32_t repeat = 1) { return PromptPiece{text, true, repeat}; }
PromptPiece plain(std::string text) { return PromptPiece{std::move(text), false, 1}; }

bool append_ids(int32_t* ids, int32_t count, std::vector<int32_t>& out) {
  if (ids == nullptr) return false;
  if (count > 0) out.insert(out.end(), ids, ids + count);
  std::free(ids);
  return true;
}

}  // namespace

bool language_usable(const char* language) {
  return language != nullptr && language[0] != '\0' && std::strcmp(language, "auto") != 0;
}

std::optional<std::string> family_instruction(InstructionFamily family, const std::string& ask, const char* language) {
  if (!ask.empty()) return ask;
  const bool usable = language_usable(language);
  switch (family) {
    case InstructionFamily::kHiggsStt:
      if (usable) {
        return "Transcribe the speech in " + name_of(language) +
               ". Output only the spoken words in lowercase with no punctuation.";
      }
      return std::nullopt;
    case InstructionFamily::kGlmAsr:
      if (usable && std::strcmp(language, "en") != 0) return "Please transcribe in " + name_of(language) + ".";
      return std::nullopt;
    case InstructionFamily::kMimoAsr:
      if (usable) return "Please transcribe this audio in " + name_of(language) + ".";
      return std::nullopt;
    case InstructionFamily::kArkAsr:
      if (usable) return "Transcribe the audio in " + name_of(language) + ".";
      return std::nullopt;
    case InstructionFamily::kMossAudio:
      if (usable) return "Transcribe this audio in " + name_of(language) + ".";
      return std::string("Transcribe this audio.");
    case InstructionFamily::kAskOnly:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> lfm2_text_argument(const std::string& ask, const char* language) {
  if (!ask.empty()) return ask;
  if (language != nullptr && language[0] != '\0') return std::string(language);
  return std::nullopt;
}

std::string prompt_text(const Prompt& prompt) {
  std::string s;
  for (const PromptPiece& p : prompt) {
    for (int32_t i = 0; i < p.repeat; ++i) s += p.text;
  }
  return s;
}

bool tokenize_prompt(const PromptTokenizer& tok, const Prompt& prompt, std::vector<int32_t>& out) {
  if (tok.control == nullptr || tok.plain == nullptr) return false;
  std::map<std::string, std::vector<int32_t>> control_ids;
  std::string run;
  auto flush = [&]() -> bool {
    if (run.empty()) return true;
    int32_t n = 0;
    int32_t* ids = tok.plain(tok.ctx, run.c_str(), &n);
    const bool ok = append_ids(ids, n, out);
    run.clear();
    return ok;
  };
  for (const PromptPiece& p : prompt) {
    if (p.repeat < 1 || p.text.empty()) continue;
    if (!p.control) {
      for (int32_t i = 0; i < p.repeat; ++i) run += p.text;
      continue;
    }
    if (!flush()) return false;
    auto it = control_ids.find(p.text);
    if (it == control_ids.end()) {
      std::vector<int32_t> ids;
      int32_t n = 0;
      int32_t* got = tok.control(tok.ctx, p.text.c_str(), &n);
      if (!append_ids(got, n, ids)) return false;
      it = control_ids.emplace(p.text, std::move(ids)).first;
    }
    for (int32_t i = 0; i < p.repeat; ++i) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return flush();
}

int32_t first_control_id(const PromptTokenizer& tok, const char* text) {
  if (tok.control == nullptr) return -1;
  int32_t n = 0;
  int32_t* ids = tok.control(tok.ctx, text, &n);
  const int32_t id = ids != nullptr && n > 0 ? ids[0] : -1;
  std::free(ids);
  return id;
}

Prompt qwen3_asr_prompt(const std::string& ask, const char* language, int32_t n_audio, bool raon) {
  const bool usable = language_usable(language);
  Prompt p;
  if (raon) {
    if (usable && !g_raon_warned.exchange(true)) {
      std::fprintf(stderr,
                   "orvikasr[raon-speech]: no language conditioning (en + ko are automatic); language '%s' ignored\n",
                   language);
    }
    p.push_back(control("<|im_start|>"));
    p.push_back(plain("user\n"));
    p.push_back(control("<|audio_start|>"));
    p.push_back(control("<|audio_pad|>", n_audio));
    p.push_back(control("<|audio_end|>"));
    p.push_back(plain(ask.empty() ? std::string("Transcribe the audio into text") : ask));
    p.push_back(control("<|im_end|>"));
    p.push_back(plain("\n"));
    p.push_back(control("<|im_start|>"));
    p.push_back(plain("assistant\n"));
    return p;
  }
  std::string system_text;
  bool language_prefix = false;
  if (ask.empty() && usable) {
    if (orvikasr_env::leading_int(orvikasr_env::value("ORVIKASR_QWEN3_SYSPROMPT_LANG")) != 0) {
      system_text = "Transcribe the speech in " + name_of(language) + ".";
    } else {
      language_prefix = true;
    }
  }
  p.push_back(control("<|im_start|>"));
  p.push_back(plain("system\n" + system_text));
  p.push_back(control("<|im_end|>"));
  p.push_back(plain("\n"));
  p.push_back(control("<|im_start|>"));
  p.push_back(plain("user\n"));
  p.push_back(control("<|audio_start|>"));
  p.push_back(control("<|audio_pad|>", n_audio));
  p.push_back(control("<|audio_end|>"));
  if (!ask.empty()) p.push_back(plain("\n" + ask));
  p.push_back(control("<|im_end|>"));
  p.push_back(plain("\n"));
  p.push_back(control("<|im_start|>"));
  p.push_back(plain("assistant\n"));
  if (language_prefix) {
    p.push_back(plain("language " + name_of(language)));
    p.push_back(control("<asr_text>"));
  }
  return p;
}

GranitePrompt granite_speech_prompt(const PromptTokenizer& tok, int32_t audio_token_id, int32_t eos_token_id,
                                    const std::string& ask, const char* language) {
  GranitePrompt g;
  g.audio_id = audio_token_id < 0 ? 100352 : audio_token_id;
  g.end_id = eos_token_id < 0 ? 100257 : eos_token_id;
  std::optional<std::string> user;
  if (!ask.empty()) {
    user = ask;
  } else if (language_usable(language)) {
    user = "can you transcribe the speech into " + name_of(language) + "?";
  }
  auto build = [&](const Prompt& prompt, std::vector<int32_t>& out) {
    if (!tokenize_prompt(tok, prompt, out)) out.clear();
  };
  if (g.audio_id >= 50000) {
    g.prefix = {6584, 25, 220};
    if (user) {
      build({plain(*user + "\nASSISTANT:")}, g.suffix);
    } else {
      g.suffix = {4919, 499, 1380, 3191, 279, 8982, 1139, 264, 5439, 3645, 30, 198, 36660, 3931, 2891, 25};
    }
  } else {
    build({control("<|start_of_role|>"), plain("user"), control("<|end_of_role|>")}, g.prefix);
    const std::string text = user ? *user : std::string("can you transcribe the speech into a written format?");
    build({plain(text), control("<|end_of_text|>"), plain("\n"), control("<|start_of_role|>"), plain("assistant"),
           control("<|end_of_role|>")},
          g.suffix);
  }
  return g;
}

Prompt voxtral_prefix() { return {control("<s>[INST][BEGIN_AUDIO]")}; }

Prompt voxtral_suffix(const std::string& ask, const std::string& language) {
  if (!ask.empty()) return {control("[/INST]"), plain(ask)};
  return {control("[/INST]"), plain("lang:" + (language.empty() ? std::string("en") : language)),
          control("[TRANSCRIBE]")};
}

namespace prompts_detail {
void reset_raon_warning_for_tests() { g_raon_warned.store(false); }
}  // namespace prompts_detail

}  // namespace orvikasr
