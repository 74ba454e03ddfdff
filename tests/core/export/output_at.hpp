// An output file opened with the permissive guard, for the writers' tests;
// the source it is kept apart from is the test program itself.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "core/export/export_guard.hpp"
#include "core/export/timeline_export.hpp"

namespace brelvo::export_test {

inline export_guard::OutputFile output_at(const std::filesystem::path& path) {
  const auto source_path = std::filesystem::canonical("/proc/self/exe");
  const auto guard = export_guard::ExportGuard::anywhere();
  auto checked = guard.source_file(source_path.string(), export_timeline::kTimelineSourceTexts);
  EXPECT_TRUE(checked) << checked.error();
  auto source = guard.open_source(*checked);
  EXPECT_TRUE(source) << source.error();
  auto out = guard.open_output(path, *source, export_timeline::timeline_texts());
  EXPECT_TRUE(out) << out.error();
  return std::move(*out);
}

}  // namespace brelvo::export_test
