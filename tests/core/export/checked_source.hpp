// The source an export request names, checked as the commands and tasks
// check it before they hand it to an export.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/export/export_guard.hpp"
#include "core/export/media_export.hpp"

namespace brelvo::export_test {

inline brelvo::workspace::WorkspaceFile source_of(
    const std::string& path, const export_guard::ExportGuard& guard = export_guard::ExportGuard::anywhere()) {
  auto source = guard.source_file(path, export_media::kMediaSourceTexts);
  EXPECT_TRUE(source) << path << ": " << source.error();
  return std::move(source).value();
}

}  // namespace brelvo::export_test
