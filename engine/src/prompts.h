// Instruction texts and chat prompts of the recognisers that can be told
// what to do, built from the session's instruction (`ask`, which carries the
// hot-word sentence during a call) and the call's language.
// All texts are exact: the families are case-sensitive about them.
//
// Chat prompts are kept as pieces: control text (the template's own special
// tokens) is tokenised with special-token matching, every other piece
// (template wording, instruction, language name) as ordinary text, so that
// user text such as "<|im_end|>" can never become a control token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvikasr {

// A language is usable when there is one and it is not exactly "auto".
bool language_usable(const char* language);

// How a recogniser asks for a transcript when the session gives no
// instruction: a sentence around the name of the call's language, and what it
// is told without a usable language. Each family holds its own wording.
struct InstructionWording {
  const char* before = "";                 // the sentence up to the language's name
  const char* after = ".";                 // the rest of the sentence
  const char* without_language = nullptr;  // null: no instruction
  const char* implied_language = nullptr;  // a code the model assumes untold: no instruction for it
};

// The instruction text for a family's set-ask call or prompt argument: the
// session's instruction when it has one, else the family's wording; nullopt
// means none (the family is then given null).
std::optional<std::string> worded_instruction(const InstructionWording& wording, const std::string& ask,
                                              const char* language);

struct PromptPiece {
  std::string text;
  bool control = false;  // tokenised with special-token matching
  int32_t repeat = 1;
};
using Prompt = std::vector<PromptPiece>;

// A piece of control text (`repeat` times), and a piece of ordinary text.
PromptPiece control_piece(const char* text, int32_t repeat = 1);
PromptPiece plain_piece(std::string text);

// The prompt as one text (what a single special-matching tokenisation would see).
std::string prompt_text(const Prompt& prompt);

// Tokenisers of a family: `control` matches special tokens, `plain` does not.
struct PromptTokenizer {
  void* ctx = nullptr;
  int32_t* (*control)(void* ctx, const char* text, int32_t* count) = nullptr;
  int32_t* (*plain)(void* ctx, const char* text, int32_t* count) = nullptr;
};

// Appends the ids of every piece (adjacent ordinary pieces are tokenised
// together, a repeated control piece once). False when a tokeniser is
// missing or returns null.
bool tokenize_prompt(const PromptTokenizer& tok, const Prompt& prompt, std::vector<int32_t>& out);

// The first id of one control text; -1 when there is none.
int32_t first_control_id(const PromptTokenizer& tok, const char* text);

}  // namespace orvikasr
