// The kit's sweep over every key and 1-D tensor of a family's small model,
// opened through the session: each edited file is refused with a message or
// opens; none aborts, hangs or asks for memory its values alone decide.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace music_reference
