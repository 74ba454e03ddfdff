/*
 * Plants a decoder and joint whose weights act as a lookup table from the last token to the next
 * one. The one-hot embedding passes through a single LSTM layer that keeps nothing from earlier
 * steps, so the prediction joint's column for that token alone picks the output. The output matrix
 * is an identity, so joint unit n is also output n.
 */
#include "engine/kit/transducer_chain.hpp"

namespace orvikasr_testkit {

std::vector<float> identity(int64_t cols, int64_t rows, float scale) {
  std::vector<float> v(static_cast<size_t>(cols * rows), 0.0f);
  // The first dimension is the column count, so row r starts at r * cols. Stopping at the shorter
  // side keeps a non-square matrix in bounds.
  for (int64_t r = 0; r < rows && r < cols; ++r) v[static_cast<size_t>(r * cols + r)] = scale;
  return v;
}

void plant_transducer_chain(GgufModel& m, const std::vector<int32_t>& ids, int32_t blank, int64_t d, int64_t joint,
                            int64_t duration_unit) {
  const int64_t H = blank + 1, J = joint, V = joint;
  m.add_tensor("decoder.embed.weight", {H, blank + 1}, GGML_TYPE_F32, identity(H, blank + 1, 10.0f));
  std::vector<float> wih(static_cast<size_t>(4 * H * H), 0.0f), bih(static_cast<size_t>(4 * H), 0.0f);
  // The four gates are stacked in blocks of H rows. For token t the candidate is tanh(10), about
  // 1, and the forget gate sigmoid(-30), about 0, so the cell is about 1 at t and 0 elsewhere.
  for (int64_t j = 0; j < H; ++j) {
    wih[static_cast<size_t>((0 * H + j) * H + j)] = 1.0f;  // input gate
    wih[static_cast<size_t>((2 * H + j) * H + j)] = 1.0f;  // cell candidate
    bih[static_cast<size_t>(1 * H + j)] = -30.0f;          // forget nothing kept
    bih[static_cast<size_t>(3 * H + j)] = 30.0f;           // output open
  }
  m.add_tensor("decoder.lstm.0.w_ih", {H, 4 * H}, GGML_TYPE_F32, wih);
  m.add_tensor("decoder.lstm.0.w_hh", {H, 4 * H}, GGML_TYPE_F32, std::vector<float>(4 * H * H, 0.0f));
  m.add_tensor("decoder.lstm.0.b_ih", {4 * H}, GGML_TYPE_F32, bih);
  m.add_tensor("decoder.lstm.0.b_hh", {4 * H}, GGML_TYPE_F32, std::vector<float>(4 * H, 0.0f));
  m.drop_tensor("decoder.lstm.1.w_ih").drop_tensor("decoder.lstm.1.w_hh");
  m.drop_tensor("decoder.lstm.1.b_ih").drop_tensor("decoder.lstm.1.b_hh");
  m.add_tensor("joint.enc.weight", {d, J}, GGML_TYPE_F32, std::vector<float>(d * J, 0.0f));
  m.add_tensor("joint.enc.bias", {J}, GGML_TYPE_F32, std::vector<float>(J, 0.0f));
  // After the last token t (blank at the start), hidden unit next(t) lights up.
  std::vector<float> pw(static_cast<size_t>(H * J), 0.0f);
  for (int32_t t = 0; t <= blank; ++t) {
    int32_t next = blank;
    if (t == blank && !ids.empty()) next = ids[0];
    // A later pair replaces an earlier one, so the ids must be distinct. With ids {3, 5}, blank
    // leads to 3, 3 to 5 and 5 to blank.
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      if (ids[i] == t) next = ids[i + 1];
    }
    pw[static_cast<size_t>(next * H + t)] = 20.0f;
    if (duration_unit >= 0) pw[static_cast<size_t>(duration_unit * H + t)] = 20.0f;
  }
  m.add_tensor("joint.pred.weight", {H, J}, GGML_TYPE_F32, pw);
  m.add_tensor("joint.pred.bias", {J}, GGML_TYPE_F32, std::vector<float>(J, 0.0f));
  m.add_tensor("joint.out.weight", {J, V}, GGML_TYPE_F32, identity(J, V, 1.0f));
  m.add_tensor("joint.out.bias", {V}, GGML_TYPE_F32, std::vector<float>(V, 0.0f));
}

}  // namespace orvikasr_testkit
