// FireRed ASR's stages, for the family's code and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct firered_asr_context;

namespace orvikasr::firered_impl {

// Encoder output (T_sub x d_model) of the subsampled rows (T_sub x 608);
// attention on the host or in the graph. Empty when a graph fails.
std::vector<float> run_encoder(firered_asr_context& c, const std::vector<float>& sub, int32_t t_sub, bool host_attention);

// The subsampled rows of `rows` x 80 features and their count.
std::vector<float> subsample(firered_asr_context& c, const std::vector<float>& feats, int32_t rows, int32_t& t_sub);

// The encoder frames (t_sub x d_model) of n samples of 16 kHz audio: the
// filterbank, CMVN, subsampling and encoder of a transcription. Empty (and
// t_sub 0) when the clip is too short or too long or a graph fails.
std::vector<float> encode(firered_asr_context& c, const float* pcm, int32_t n, int32_t& t_sub);

// One decoder hypothesis: its tokens and, per layer, its self-attention
// keys and values (d_model floats per position), shared between the
// hypotheses that descend from one prefix.
struct Hyp {
  std::vector<int32_t> tokens;
  std::vector<float> logprobs;
  float score = 0.0f;
  bool finished = false;
  std::vector<std::shared_ptr<std::vector<float>>> k, v;
};

struct DecoderState;
std::unique_ptr<DecoderState, void (*)(DecoderState*)> make_state(firered_asr_context& c, const std::vector<float>& enc,
                                                                  int32_t t_sub);

// Advances every hypothesis of `hyps` from its last token at position
// `pos` together (projections over all rows at once) and gives one row of
// odim logits per hypothesis; each hypothesis's lists grow by one position
// (after a private copy when they are shared). `logit_ms`, when given, gets
// the milliseconds of the final norm and the output projection.
std::vector<float> step(firered_asr_context& c, DecoderState& s, std::vector<Hyp*>& hyps, int32_t pos,
                        double* logit_ms = nullptr);

// The whole transcription: malloc'ed text or null; ids and probabilities
// of the attention decoder's text tokens.
char* transcribe(firered_asr_context& c, const float* pcm, int32_t n, std::vector<int32_t>& ids, std::vector<float>& probs);

// Number of cached projection graphs.
size_t matvec_graphs(const firered_asr_context& c);

}  // namespace orvikasr::firered_impl
