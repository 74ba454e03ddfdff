// Dolphin's stages, for the family's code and its tests: the encoder, the
// two scoring heads and the host steps of the decoding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct dolphin_context;

namespace orvikasr::dolphin_impl {

// Log-softmax of one row in place: the exponentials and their sum in double
// precision, the log of the sum rounded to float before it is subtracted.
void log_softmax_row(float* row, int32_t n);

// The T x n_mels filterbank rows of n samples of 16 kHz audio, as a
// transcription computes them; T is 0 when the clip holds no frame.
std::vector<float> features(const dolphin_context& c, const float* pcm, int32_t n, int32_t& T);

// T' x d encoder frames from T x n_mels filterbank rows; false when the
// graph fails or the input runs past the position table. t_out is set first.
bool run_encoder(dolphin_context& c, const std::vector<float>& feats, int32_t T, std::vector<float>& out,
                 int32_t& t_out);

// T' x V log-probabilities of the CTC head; empty on failure.
std::vector<float> ctc_log_probs(dolphin_context& c, const std::vector<float>& enc, int32_t t_enc);

// L x V log-probabilities of the decoder over the whole sequence; row i
// scores the token after ids[0..i]. Empty on failure or when L runs past
// the decoder's position table.
std::vector<float> decoder_log_probs(dolphin_context& c, const std::vector<int32_t>& ids, const std::vector<float>& enc,
                                     int32_t t_enc);

// The transcript and the raw text of `tokens` (see dolphin_result).
void assemble_text(const std::vector<int32_t>& tokens, const std::vector<std::string>& pieces,
                   const std::map<std::string, int32_t>& token_to_id, std::string& text, std::string& raw);

}  // namespace orvikasr::dolphin_impl
