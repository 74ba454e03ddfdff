// The WeMM model and projector files, as scripts/convert_wemm.py makes them
// from a tiny random checkpoint in the publisher's layout (written under
// `scratch`), in `models` under the names the application looks for.
#pragma once

#include <filesystem>
#include <string>

#include "embed_fixture.hpp"

namespace brelvo::wemm_test {

inline bool write_wemm_files(const std::filesystem::path& scratch, const std::filesystem::path& models, int dim) {
  const std::filesystem::path ckpt = scratch / "wemm-checkpoint";
  const std::string py = "/usr/bin/python3 ";
  if (embed_test::run_command(py + embed_test::quoted(WEMM_MAKER) + " " + embed_test::quoted(ckpt)) != 0) return false;
  return embed_test::run_command(py + embed_test::quoted(WEMM_CONVERTER) + " --checkpoint " + embed_test::quoted(ckpt) +
                                 " --model " + embed_test::quoted(models / "WeMM-Embedding-2B-Q4_K_M.gguf") +
                                 " --mmproj " + embed_test::quoted(models / "mmproj-WeMM-Embedding-2B-BF16.gguf") +
                                 " --dim " + std::to_string(dim)) == 0;
}

}  // namespace brelvo::wemm_test
