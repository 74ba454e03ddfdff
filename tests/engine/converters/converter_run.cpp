/*
 * Runs the Python converters for the C++ tests and checks what they write. A script run becomes a
 * quoted shell command whose exit code and merged output return as an Outcome, and writing,
 * converting and breaking checkpoints all go through that one path. A checkpoint has to be written
 * before it is converted, since the conversion reads the ckpt entry of the same directory.
 * Failures on the way are recorded with gtest, so they count against the calling test. The other
 * helpers read raw arrays and GGUF files back and measure them against a reference.
 */
#include "converter_run.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/kit/gguf_model.hpp"
#include "ggml.h"
#include "gguf.h"

namespace fs = std::filesystem;

namespace converter_test {

namespace {

// Makes one shell word of any argument. Nothing expands inside single quotes; a quote in the text
// closes the word, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The file is opened at its end so that tellg gives its size. Bytes short of a whole value are
// dropped, so 10 bytes give two floats, and a file that cannot be opened gives an empty vector.
template <typename T>
std::vector<T> read_raw(const fs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<T> v(static_cast<size_t>(f.tellg()) / sizeof(T));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

}  // namespace

// Asks the same interpreter that python() starts, so a test's decision to skip matches what its
// scripts would meet.
bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

Outcome python(const std::string& script, const std::vector<std::string>& args) {
  // No byte code written beside the scripts in the source tree.
  std::string cmd = "PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " + quoted(script);
  for (const auto& a : args) cmd += " " + quoted(a);
  // popen reads standard output only; joining the error stream puts refusal messages and
  // tracebacks into the output too.
  cmd += " 2>&1";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  // This waits for the child and yields its wait status, so it follows the loop that reads to the
  // end of the output. An exit with code 1 has to be unpacked from that status, and an end other
  // than a normal exit becomes -1.
  const int status = pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// With an empty fault the checkpoint is written intact; otherwise the script is told which fault
// to build in.
Outcome write_checkpoint(const std::string& family, const fs::path& dir, const std::string& fault) {
  std::vector<std::string> args = {family, dir.string()};
  if (!fault.empty()) {
    args.emplace_back("--break");
    args.push_back(fault);
  }
  return python(CONVERTER_TEST_DIR "/public_checkpoints.py", args);
}

Outcome convert(const std::string& converter, const std::vector<std::string>& args) {
  return python(std::string(CONVERTER_SCRIPTS_DIR) + "/" + converter, args);
}

// Returns one outcome per fault, in the order given. Each fault's name is also its directory under
// dir, where the exit code and log are picked up.
std::vector<Outcome> convert_faulty(const std::string& family, const std::string& converter, const fs::path& dir,
                                    const std::vector<std::string>& faults, const std::string& out_name,
                                    const std::vector<std::string>& extra) {
  // One interpreter for every fault: starting Python with numpy costs more
  // than a conversion of these checkpoints.
  std::vector<std::string> args = {"refusals", family, std::string(CONVERTER_SCRIPTS_DIR) + "/" + converter,
                                   dir.string(), out_name};
  // Joined by the equals sign, a value that itself begins with dashes, such as --type, stays
  // inside a single argument.
  for (const auto& a : extra) args.push_back("--extra=" + a);
  args.insert(args.end(), faults.begin(), faults.end());
  const Outcome all = python(CONVERTER_TEST_DIR "/public_checkpoints.py", args);
  std::vector<Outcome> out(faults.size());
  // When the batch itself fails, every outcome carries its output, so each fault's failure message
  // shows the cause.
  if (all.rc != 0) {
    for (auto& o : out) o.output = all.output;
    return out;
  }
  for (size_t i = 0; i < faults.size(); ++i) {
    // If the file is missing, the extraction leaves rc at its default value and the log comes back
    // empty.
    std::ifstream rc(dir / faults[i] / "rc");
    rc >> out[i].rc;
    std::ifstream log(dir / faults[i] / "log");
    out[i].output.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  }
  return out;
}

fs::path convert_checkpoint(const std::string& family, const std::string& converter, const fs::path& dir,
                            const std::string& out_name, const std::vector<std::string>& extra) {
  const Outcome made = write_checkpoint(family, dir);
  if (made.rc != 0) {
    // ASSERT macros need a function returning void, so the failure is recorded this way and the
    // empty path tells the caller to stop.
    ADD_FAILURE() << "writing the " << family << " checkpoint: " << made.output;
    return {};
  }
  const fs::path out = dir / out_name;
  std::vector<std::string> args = {(dir / "ckpt").string(), out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const Outcome conv = convert(converter, args);
  // A zero exit code is not enough; the output file must exist as well.
  if (conv.rc != 0 || !fs::exists(out)) {
    ADD_FAILURE() << converter << ": " << conv.output;
    return {};
  }
  return out;
}

std::vector<Refusal> with_nemo_refusals(std::vector<Refusal> cases) {
  cases.insert(cases.end(),
               {
                   {"extra_tensor", "does not map: encoder.layers.0.self_attn.linear_pos.bias"},
                   {"extra_key", "the encoder config has the key gated_attention, which this converter does not know"},
                   {"guard", "preprocessor.log_zero_guard_value is 1e-05; the engine adds 2^-24"},
                   {"exact_pad", "preprocessor.exact_pad is True"},
                   {"filterbank", "the mel filterbank has the shape [1, 32, 200], not 32 bands x 257 bins"},
                   {"header", "model_weights.ckpt's state dict cannot be read"},
               });
  return cases;
}

// A refusal must exit with 1 and name its reason. An uncaught Python exception also exits with 1,
// which is why the traceback is looked for separately. Neither the output nor its .part file may
// remain.
void expect_refusals(const std::string& family, const std::string& converter, const std::string& out_name,
                     const std::vector<Refusal>& cases) {
  TempDir dir;
  std::vector<std::string> faults;
  for (const Refusal& c : cases) faults.emplace_back(c.fault);
  const std::vector<Outcome> runs = convert_faulty(family, converter, dir.path(), faults, out_name);
  for (size_t i = 0; i < faults.size(); ++i) {
    const fs::path out = dir.path() / faults[i] / out_name;
    EXPECT_EQ(runs[i].rc, 1) << faults[i] << ": " << runs[i].output;
    EXPECT_NE(runs[i].output.find(cases[i].reason), std::string::npos) << faults[i] << ": " << runs[i].output;
    EXPECT_EQ(runs[i].output.find("Traceback"), std::string::npos) << faults[i] << ": " << runs[i].output;
    EXPECT_FALSE(fs::exists(out)) << faults[i];
    EXPECT_FALSE(fs::exists(out.string() + ".part")) << faults[i];
  }
}

using orvikasr_testkit::LoadedGguf;

// Encodes each F32 tensor again with ggml and requires the converter's bytes to be identical,
// without tolerance. The return value counts the Q8_0 tensors, so a caller can demand more than
// zero and not pass on a file where nothing was quantized.
size_t expect_q8_0_as_ggml(const fs::path& f32, const fs::path& q8) {
  const LoadedGguf a(f32), b(q8);
  if (a.g == nullptr || b.g == nullptr) {
    ADD_FAILURE() << "cannot read " << f32 << " or " << q8;
    return 0;
  }
  size_t blocks = 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(b.g); ++i) {
    const char* name = gguf_get_tensor_name(b.g, i);
    const ggml_tensor* t = ggml_get_tensor(b.ctx, name);
    const ggml_tensor* ref = ggml_get_tensor(a.ctx, name);
    if (ref == nullptr || ref->type != GGML_TYPE_F32 || !ggml_are_same_shape(t, ref)) {
      ADD_FAILURE() << name << ": no F32 tensor of the same shape in " << f32;
      continue;
    }
    const int64_t n = ggml_nelements(ref);
    const auto* values = static_cast<const float*>(ref->data);
    std::vector<uint8_t> want(ggml_nbytes(t));
    if (t->type == GGML_TYPE_Q8_0) {
      ++blocks;
      // Rows are quantized one by one along the first dimension: a 64 x 32 tensor has n = 2048,
      // hence 32 rows of 64 values.
      ggml_quantize_chunk(GGML_TYPE_Q8_0, values, want.data(), 0, n / t->ne[0], t->ne[0], nullptr);
    } else if (t->type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values, reinterpret_cast<ggml_fp16_t*>(want.data()), n);
    } else if (t->type == GGML_TYPE_F32) {
      std::memcpy(want.data(), values, want.size());
    } else {
      ADD_FAILURE() << name << " is stored as " << ggml_type_name(t->type);
      continue;
    }
    EXPECT_EQ(std::memcmp(want.data(), t->data, want.size()), 0) << name << " (" << ggml_type_name(t->type) << ")";
  }
  return blocks;
}

// An unreadable file or absent key returns a marker text, which then shows up in the caller's
// comparison. The value is copied into the returned string before the loaded file is released.
std::string gguf_string(const fs::path& file, const char* key) {
  const orvikasr_testkit::LoadedGguf read(file);
  if (!read.g) return "<unreadable>";
  const int64_t k = gguf_find_key(read.g, key);
  return k < 0 ? "<absent>" : gguf_get_val_str(read.g, k);
}

std::vector<float> read_f32(const fs::path& p) { return read_raw<float>(p); }
std::vector<int32_t> read_i32(const fs::path& p) { return read_raw<int32_t>(p); }

// The difference is absolute, not relative; the largest reference value comes along to give its
// scale. For got 1, 2 and ref 1.5, -4 the result is 6 and 4.
Diff compare(const float* got, const float* ref, size_t n) {
  Diff d;
  for (size_t i = 0; i < n; ++i) {
    d.max_diff = std::max(d.max_diff, static_cast<double>(std::fabs(got[i] - ref[i])));
    d.max_ref = std::max(d.max_ref, static_cast<double>(std::fabs(ref[i])));
  }
  return d;
}

}  // namespace converter_test
