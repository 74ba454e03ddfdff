// Tiny punctuation-restorer files whose classes the tests choose, shared by
// the restorers' own tests and the session's punctuation run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace restorer_models {

using orvikasr_testkit::GgufModel;

inline const std::string kPieceMark = "\xE2\x96\x81";

// Rows of a [h, rows] embedding: 4 at each flagged dimension (dimension 0 for rows without flags).
std::vector<float> flag_rows(int64_t h, int64_t rows, const std::map<int64_t, std::vector<int64_t>>& flags);
// A [in, out] matrix with 1 at (i, o) for each pair.
std::vector<float> picks(int64_t in, int64_t out, const std::vector<std::pair<int64_t, int64_t>>& ones);
// The pass-through encoder of the post-norm layout.
void add_encoder(GgufModel& m, int64_t h, int64_t rows, int64_t positions,
                 const std::map<int64_t, std::vector<int64_t>>& flags);

// FireRed: hello and cafe take "，", 界 takes "。", so takes "？".
constexpr int64_t kFrH = 8;
constexpr int64_t kFrRows = 110;
GgufModel fireredpunc_model(uint32_t max_seq_len);

// PCS. Flag dimensions: 0..3 post classes, 4 pre mark, 5 capitalised first
// letter, 6 all capitals.
constexpr int64_t kPcsH = 16;
constexpr int64_t kPcsRows = 16;
GgufModel pcs_model(uint32_t max_seq_len);

}  // namespace restorer_models
