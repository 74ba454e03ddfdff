// The kit's sweep over every key and 1-D tensor of a family's small model,
// opened through the session: each edited file is refused with a message or
// opens; none aborts, hangs or asks for memory its values alone decide. And
// the tensor sweep: each tensor of the model dropped once, and each F32
// matrix or kernel stored as F16 and, where its rows are whole blocks, as
// Q8_0 (a loader that read one back at F32 or F16 width without converting
// it would read past its end); every such file opens or is refused, and a
// tensor the family cannot run without refuses the file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "orvikasr.h"

namespace music_reference {

inline void sweep_opens_or_refuses(const orvikasr_testkit::GgufModel& base, const char* backend,
                                   const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "edited.gguf";
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    orvikasr_testkit::GgufModel m = base;
    e.apply(m);
    ASSERT_TRUE(m.write(file)) << e.name;
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit(file.string().c_str(), backend, 1);
    testing::internal::GetCapturedStderr();
    orvikasr_session_close(s);
  }
}

// Every tensor of `m`: for families whose loaders require them all.
inline std::vector<std::string> all_tensors(const orvikasr_testkit::GgufModel& m) {
  std::vector<std::string> out;
  for (const auto& t : m.tensors()) out.push_back(t.name);
  return out;
}

// The tensor sweep; `required` lists the tensors whose absence must refuse
// the file (the others are optional, and their absence may refuse the file
// or not).
inline void tensor_sweep_opens_or_refuses(const orvikasr_testkit::GgufModel& base, const char* backend,
                                          const std::filesystem::path& dir, const std::vector<std::string>& required) {
  const std::filesystem::path file = dir / "edited.gguf";
  struct Edit {
    std::string label;
    orvikasr_testkit::GgufModel model;
    bool must_refuse;
  };
  std::vector<Edit> edits;
  for (const auto& t : base.tensors()) {
    orvikasr_testkit::GgufModel m = base;
    m.drop_tensor(t.name);
    bool req = false;
    for (const std::string& r : required) req = req || r == t.name;
    edits.push_back({"drop " + t.name, m, req});
    if (t.type != GGML_TYPE_F32 || t.shape.size() < 2) continue;  // 1-D ones: the kit's sweep
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
      if (t.shape[0] % ggml_blck_size(type) != 0) continue;  // rows of whole blocks only
      orvikasr_testkit::GgufModel r = base;
      r.retype_tensor(t.name, type);
      edits.push_back({std::string("retype ") + t.name + " " + ggml_type_name(type), r, false});
    }
  }
  for (const Edit& e : edits) {
    ASSERT_TRUE(e.model.write(file)) << e.label;
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit(file.string().c_str(), backend, 1);
    testing::internal::GetCapturedStderr();
    if (e.must_refuse) {
      EXPECT_EQ(s, nullptr) << e.label << " opened";
    }
    orvikasr_session_close(s);
  }
}

}  // namespace music_reference
