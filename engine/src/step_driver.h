// What the session's drivers of step-driven recognisers share (the families
// that expose only step functions: the family's own driver builds the chat
// prompt, splices the audio embedding into the embedded prompt, prefills the
// KV cache in one run and decodes greedily, llm_prompt_greedy): the step
// table's core check and its steps for that pass, the special pieces no
// transcript shows, and the one segment with token-derived words that a
// decode becomes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/decoding/llm_decode_loops.h"
#include "family_registry.h"
#include "session_result.h"

namespace orvikasr {

// A malloc'ed array a step function returned, freed with it.
struct StepFreer {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, StepFreer>;

// Whether the table has the steps every driver calls: both tokenisers, the
// token embedding, the KV cache's init and reset, and the decoder run.
bool has_step_core(const orvikasr::family::StepOps &ops);

// The table's steps that the prompt pass and the greedy loop call
// (llm_prompt_greedy).
llm_steps prompt_steps(const orvikasr::family::StepOps &ops);

// A piece that never reaches the text: "<|...", "<...>" and "[PAD...".
bool is_special_piece(const std::string &piece);

// One segment over the whole input from the decoded text (leading spaces and
// line breaks dropped, word loops repaired) and words grouped from the token
// records (word loops dropped).
void append_decoded_segment(orvikasr_session_result &result, int32_t n_samples, const std::string &raw_text,
                            const std::vector<orvikasr_session_word> &records);

}  // namespace orvikasr
