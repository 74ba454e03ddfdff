#include "core/speakers/embedder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "common/text.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"
#include "orvikasr.h"
#include "speaker_embed.h"

namespace brelvo::speakers {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

EmbedderKind embedder_kind_for_path(const std::filesystem::path& model_path) {
  const std::string name = ascii_lower(model_path.filename().string());
  if (name.find("wespeaker") != std::string::npos || name.find("resnet34") != std::string::npos ||
      name.find("voxceleb") != std::string::npos) {
    return EmbedderKind::WeSpeaker;
  }
  return EmbedderKind::TitaNet;
}

Result<SpeakerEmbedder> SpeakerEmbedder::create(const std::filesystem::path& model_path, std::int32_t threads) {
  const EmbedderKind kind = embedder_kind_for_path(model_path);
  const std::string prefix =
      kind == EmbedderKind::TitaNet ? "failed to load TitaNet embedder: " : "failed to load WeSpeaker embedder: ";
  const std::string path = model_path.string();
  if (has_nul(path)) return err(prefix + std::string(binding_error::kPathNul));
  void* handle = kind == EmbedderKind::TitaNet ? static_cast<void*>(orvikasr_titanet_init(path.c_str(), threads))
                                               : static_cast<void*>(wespeaker_init(path.c_str(), threads));
  if (!handle) return err(prefix + std::string(binding_error::kInitNull));
  return SpeakerEmbedder(kind, handle);
}

SpeakerEmbedder::SpeakerEmbedder(SpeakerEmbedder&& o) noexcept : kind_(o.kind_), handle_(o.handle_) {
  o.handle_ = nullptr;
}

SpeakerEmbedder& SpeakerEmbedder::operator=(SpeakerEmbedder&& o) noexcept {
  if (this != &o) {
    this->~SpeakerEmbedder();
    kind_ = o.kind_;
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

SpeakerEmbedder::~SpeakerEmbedder() {
  if (!handle_) return;
  if (kind_ == EmbedderKind::TitaNet) {
    orvikasr_titanet_free(static_cast<orvikasr_titanet*>(handle_));
  } else {
    wespeaker_free(static_cast<wespeaker_context*>(handle_));
  }
  handle_ = nullptr;
}

Result<std::vector<float>> SpeakerEmbedder::embed_raw(std::span<const float> samples) {
  if (samples.empty()) return err(std::string(binding_error::kEmptySamples));
  const std::int32_t want = dim();
  std::vector<float> out(static_cast<std::size_t>(want), 0.0f);
  std::int32_t got = 0;
  if (kind_ == EmbedderKind::TitaNet) {
    // The wrapper takes a 32-bit count; longer input is cut there.
    const auto n = static_cast<std::int32_t>(
        std::min<std::size_t>(samples.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
    got = orvikasr_titanet_embed(static_cast<orvikasr_titanet*>(handle_), samples.data(), n, out.data());
  } else {
    got = wespeaker_embed(static_cast<wespeaker_context*>(handle_), samples.data(),
                          static_cast<std::int64_t>(samples.size()), out.data(), want);
  }
  if (got != want) return err(std::string(binding_error::kExtractFailed));
  return out;
}

Result<std::vector<float>> SpeakerEmbedder::embed(std::span<const float> samples) {
  auto r = embed_raw(samples);
  if (!r) {
    return err((kind_ == EmbedderKind::TitaNet ? "TitaNet embedding failed: " : "WeSpeaker embedding failed: ") +
               r.error());
  }
  return r;
}

struct SpeakerDb {
  orvikasr_speaker_db* db = nullptr;
  std::string path;
};

namespace {
void free_speaker_db(SpeakerDb* db) {
  if (!db) return;
  orvikasr_speaker_db_free(db->db);
  delete db;
}
}  // namespace

Result<SpeakerDbPtr> load_speaker_db(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (has_nul(text)) return err(std::string(binding_error::kPathNul));
  orvikasr_speaker_db* db = orvikasr_speaker_db_load();
  if (!db) return err(std::string(binding_error::kDbLoadNull));
  return SpeakerDbPtr(new SpeakerDb{db, text}, &free_speaker_db);
}

std::int32_t speaker_db_count(SpeakerDb& db) { return orvikasr_speaker_db_count(db.db); }

std::optional<std::pair<std::string, float>> speaker_db_match(SpeakerDb& db, std::span<const float> embedding192,
                                                              float threshold) {
  if (embedding192.size() != static_cast<std::size_t>(kTitanetDim)) return std::nullopt;
  std::vector<char> name(4096, '\0');
  const float score = orvikasr_speaker_db_match(db.db, embedding192.data(), kTitanetDim, name.data(),
                                                static_cast<std::int32_t>(name.size()), threshold);
  if (score < threshold || name[0] == '\0') return std::nullopt;
  name.back() = '\0';
  return std::pair{text::from_utf8_lossy(std::string_view(name.data())), score};
}

Status enroll_speaker(const std::filesystem::path& db_path, std::string_view name,
                      std::span<const float> embedding192) {
  if (has_nul(db_path.string())) return err(std::string(binding_error::kPathNul));
  if (has_nul(name)) return err(std::string(binding_error::kNameNul));
  const std::string n(name);
  if (orvikasr_speaker_db_enroll(nullptr, n.c_str(), embedding192.data(),
                                 static_cast<std::int32_t>(embedding192.size())) != 0) {
    return err(std::string(binding_error::kEnrollFailed));
  }
  return ok_status();
}

void normalize(std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const double norm = std::sqrt(sum);
  if (norm <= kEps) return;
  for (float& x : v) x = static_cast<float>(x / norm);
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0f;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na > kEps && nb > kEps) return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
  return 0.0f;
}

std::int32_t available_parallelism_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 4;
  return static_cast<std::int32_t>(std::min(n, 8u));
}

std::string speaker_model_file_name(std::string_view setting) {
  const std::string trimmed = trim(setting);
  if (trimmed.empty()) return std::string(kWespeakerModelFile);
  const std::string name = std::filesystem::path(trimmed).filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return std::string(kWespeakerModelFile);
  const std::string lower = ascii_lower(name);
  if (lower == "titanet-large") return std::string(kTitanetModelFile);
  if (lower == "wespeaker-resnet34-voxceleb") return std::string(kWespeakerModelFile);
  if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".gguf") == 0) return name;
  return name + ".gguf";
}

std::string speaker_model_key_from_option(const std::optional<std::string>& setting) {
  const std::string file = speaker_model_file_name(setting ? *setting : std::string(kWespeakerModelFile));
  std::string stem = std::filesystem::path(file).stem().string();
  if (stem.empty()) stem = file;
  return ascii_lower(stem);
}

Result<std::filesystem::path> resolve_speaker_embedder_model_path(const AppContext* app,
                                                                  const std::optional<std::string>& setting) {
  const std::string trimmed = trim(setting ? *setting : std::string(kWespeakerModelFile));
  if (!trimmed.empty() && trimmed.front() == '/') {
    std::error_code ec;
    if (std::filesystem::is_regular_file(trimmed, ec)) return std::filesystem::path(trimmed);
  }
  const std::string file = speaker_model_file_name(trimmed);
  worker::ModelPathRequest request = worker::model_file_request(
      app, file, "[Speaker]", {"BRELVO_SPEAKER_MODEL_PATH", "ZEBONE_SPEAKER_MODEL_PATH", "TITANET_MODEL_PATH"});
  request.not_found_message = locales::message_with_args("speaker.error.model_not_found", {{"model_filename", file}});
  return worker::find_model_path(request);
}

std::optional<SampleRange> build_embedding_sample_range(std::size_t total, double start_s, double end_s,
                                                        double min_window_s) {
  if (total == 0) return std::nullopt;
  const double length = static_cast<double>(total) / kSampleRate;
  const double start = std::clamp(start_s, 0.0, length);
  const double end = std::clamp(end_s, 0.0, length);
  if (!(end > start)) return std::nullopt;
  const double w = std::max({min_window_s, end - start, 0.5});
  const double c = (start + end) / 2.0;
  double lo = c - w / 2.0, hi = c + w / 2.0;
  if (lo < 0.0) {
    lo = 0.0;
    hi = std::min(w, length);
  }
  if (hi > length) {
    lo = std::max(lo - (hi - length), 0.0);
    hi = length;
  } else {
    lo = std::max(lo, 0.0);
  }
  const double a = text::round_half_away_from_zero(lo * kSampleRate);
  double b = text::round_half_away_from_zero(std::max(hi, 0.0) * kSampleRate);
  b = std::min(b, static_cast<double>(total));
  if (!(a < b)) return std::nullopt;
  return SampleRange{static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
}

}  // namespace brelvo::speakers
