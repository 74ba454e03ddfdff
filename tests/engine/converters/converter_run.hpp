// Runs the checkpoint writer and a converter for the converter round trips,
// and reads the raw reference arrays they leave behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace converter_test {

struct Outcome {
  int rc = -1;
  std::string output;  // standard output and error together
};

bool python_has_numpy();
// /usr/bin/python3 SCRIPT ARGS..., each argument quoted.
Outcome python(const std::string& script, const std::vector<std::string>& args);
// Writes the random checkpoint of FAMILY (with the named fault, or none) and
// its references into `dir`.
Outcome write_checkpoint(const std::string& family, const std::filesystem::path& dir, const std::string& fault = "");
Outcome convert(const std::string& converter, const std::vector<std::string>& args);

// Writes FAMILY's random checkpoint and its references into `dir` and
// converts the checkpoint (dir/ckpt) to dir/OUT_NAME with CONVERTER and the
// extra arguments. Records a test failure and returns an empty path when
// either step fails.
std::filesystem::path convert_checkpoint(const std::string& family, const std::string& converter,
                                         const std::filesystem::path& dir, const std::string& out_name,
                                         const std::vector<std::string>& extra = {});

// A weight type a round trip converts to (--type) and the bounds it holds
// the engine to against the numpy pass.
struct TypeCase {
  const char* type;
  double enc_bound;  // largest difference of the encoder's output
  double out_bound;  // largest difference of the logits (or the joint's outputs)
};

// A fault of a checkpoint and the reason the converter must give for it.
struct Refusal {
  const char* fault;
  const char* reason;
};
// `cases` and the refusals every NeMo archive converter gives for the faults
// every archive is written with (public_checkpoints.py's NEMO_FAULTS).
std::vector<Refusal> with_nemo_refusals(std::vector<Refusal> cases);

// Converts every faulty checkpoint and expects each refused: status 1, the
// reason in what it printed (no traceback), and no output file (nor a partial
// one) left.
void expect_refusals(const std::string& family, const std::string& converter, const std::string& out_name,
                     const std::vector<Refusal>& cases);

// For each fault: writes the faulty checkpoint into dir/FAULT/ckpt and runs
// CONVERTER on it (arguments: the checkpoint, then dir/FAULT/OUT_NAME, then
// `extra`), all faults at once. The outcome holds the converter's status and
// everything both steps printed.
std::vector<Outcome> convert_faulty(const std::string& family, const std::string& converter,
                                    const std::filesystem::path& dir, const std::vector<std::string>& faults,
                                    const std::string& out_name, const std::vector<std::string>& extra = {});

// Expects every Q8_0 tensor of GGUF `q8` to hold the bytes ggml's own
// quantizer makes of the same tensor of GGUF `f32` (the same checkpoint
// converted with --type f32), and every other tensor of `q8` in F32 or F16
// with its F32 values (rounded to F16). Returns the number of Q8_0 tensors.
size_t expect_q8_0_as_ggml(const std::filesystem::path& f32, const std::filesystem::path& q8);

// A string key of a GGUF file, "<absent>" when it has none.
std::string gguf_string(const std::filesystem::path& file, const char* key);

std::vector<float> read_f32(const std::filesystem::path& p);
std::vector<int32_t> read_i32(const std::filesystem::path& p);

// The largest absolute difference and the largest reference magnitude.
struct Diff {
  double max_diff = 0.0;
  double max_ref = 0.0;
};
Diff compare(const float* got, const float* ref, size_t n);

using brelvo::testkit::TempDir;

}  // namespace converter_test
