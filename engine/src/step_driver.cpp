/*
 * Turns a finished decode into a result segment and prepares a family's step table for the prompt
 * pass. The raw text and the token records take separate paths: the text is stripped and repaired
 * as one string, while the records are grouped into words and then cleared of loops. The table
 * check must pass before the steps are handed on, since they are copied without a test.
 */
#include "step_driver.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/decoding/llm_decode_loops.h"
#include "core/decoding/loopfix.h"
#include "output_convert.h"
#include "result_assembly.h"

namespace orvikasr {

using orvikasr::family::StepOps;

namespace {

std::string strip_leading_breaks(const std::string &s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
  return s.substr(i);
}

}  // namespace

bool is_special_piece(const std::string &p) {
  if (p.size() >= 2 && p[0] == '<' && p[1] == '|') return true;
  if (!p.empty() && p.front() == '<' && p.back() == '>') return true;
  // At least one character must follow the prefix: "[PAD0]" matches, "[PAD" alone does not.
  return p.size() >= 5 && p.compare(0, 4, "[PAD") == 0;
}

void append_decoded_segment(orvikasr_session_result &result, int32_t n_samples, const std::string &raw_text,
                            const std::vector<orvikasr_session_word> &records) {
  orvikasr_session_segment seg;
  seg.text = core_loopfix::remove_word_loops(strip_leading_breaks(raw_text), 16);
  seg.t0 = 0;
  seg.t1 = duration_cs(n_samples);
  seg.words = group_tokens_into_words(records);
  drop_word_loops(seg.words);
  result.segments.push_back(std::move(seg));
}

bool has_step_core(const StepOps &ops) {
  return ops.tokenize != nullptr && ops.tokenize_plain != nullptr && ops.embed_tokens != nullptr &&
         ops.kv_init != nullptr && ops.kv_reset != nullptr && ops.run_llm_kv != nullptr;
}

llm_steps prompt_steps(const StepOps &ops) { return {ops.embed_tokens, ops.run_llm_kv, ops.kv_init, ops.kv_reset}; }

}  // namespace orvikasr
