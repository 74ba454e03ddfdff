// Every recogniser the engine opens through orvikasr_session_open, each with
// a writer of a small model of its family (the writers of the family test
// folders), for the tables that run each recogniser through one hostile
// input after another; and a way to run one case in a child process, so
// that a crash shows as the failed case it is.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/whisper/whisper_file.hpp"

namespace recogniser_table {

namespace fs = std::filesystem;

// One recogniser: its backend name and its model. GGUF families give the
// description (so that a table can change it before it is written) and the
// side files beside it; Whisper gives its own file format.
struct Recogniser {
  const char* name;
  const char* backend;
  std::function<orvikasr_testkit::GgufModel()> gguf;  // null for the Whisper file
  std::function<void(const fs::path& dir)> side;       // may be null
  // The audio tokeniser a family reads from a second file: written into the
  // folder, its path handed to the session before it transcribes.
  std::function<orvikasr_testkit::GgufModel()> codec = nullptr;
};
void PrintTo(const Recogniser& r, std::ostream* os);

const std::vector<Recogniser>& recognisers();

// The Whisper recogniser's file.
whisper_test::ModelFile whisper_model();

// Writes the recogniser's codec file into `dir` when it has one; returns its
// path, or an empty path.
fs::path write_codec(const Recogniser& r, const fs::path& dir);

// Writes the recogniser's model into `dir` after `edit_gguf` or `edit_whisper`
// changed it (either may be null); returns the model's path.
fs::path write_model(const Recogniser& r, const fs::path& dir,
                     const std::function<void(orvikasr_testkit::GgufModel&)>& edit_gguf,
                     const std::function<void(whisper_test::ModelFile&)>& edit_whisper);

struct Outcome {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit code, or the signal
  std::string err;      // the child's standard error
};

// Runs `body` in a child process whose standard error goes to `err_file`;
// its return value is the child's exit code.
Outcome run_in_child(const fs::path& err_file, const std::function<int()>& body);

}  // namespace recogniser_table
