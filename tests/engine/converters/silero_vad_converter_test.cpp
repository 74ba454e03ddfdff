// The Silero VAD converter on sources that are no ONNX model of the network:
// each is refused in one line that names the file and the reason, with
// status 1, no traceback and no output file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "converter_run.hpp"

namespace {

using converter_test::convert;
using converter_test::TempDir;
namespace fs = std::filesystem;

bool python_has_onnx() { return converter_test::python("-c", {"import numpy, onnx"}).rc == 0; }

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(SileroVadConverterRefusal, SourcesThatAreNoOnnxModelAreRefusedInOneLine) {
  if (!python_has_onnx()) GTEST_SKIP() << "python3-onnx is not installed (scripts/setup installs it)";
  TempDir dir;
  const fs::path folder = dir.path() / "a-folder";
  fs::create_directories(folder);
  write(dir.path() / "text.onnx", "these are words, not a model\n");
  // Bytes the protobuf reader stops on part way.
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 251));
  write(dir.path() / "noise.onnx", bytes);
  write(dir.path() / "empty.onnx", "");
  const struct {
    fs::path source;
    const char* reason;
  } cases[] = {
      {folder, "is a folder, not an ONNX model file"},
      {dir.path() / "text.onnx", "is not an ONNX model"},
      {dir.path() / "noise.onnx", "is not an ONNX model"},
      {dir.path() / "empty.onnx", "is not an ONNX model (it holds no graph)"},
      {dir.path() / "absent.onnx", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    const fs::path out = dir.path() / "vad.bin";
    const auto r = convert("convert_silero_vad.py", {c.source.string(), out.string()});
    EXPECT_EQ(r.rc, 1) << r.output;
    EXPECT_EQ(r.output, "convert_silero_vad: " + c.source.string() + ": " + c.reason + "\n");
    EXPECT_EQ(r.output.find("Traceback"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
