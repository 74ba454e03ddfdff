/*
 * Embeds a batch of texts into one vector each with a model that is loaded on first use. A call
 * rejects blank texts, resolves the model path, and only then takes the lock under which it loads
 * the model if needed and embeds the texts in order. The first failure ends the call, so no
 * partial batch is returned.
 */
#include "core/embed/clip_text_embedder.hpp"

#include <mutex>
#include <optional>

#include "common/text.hpp"
#include "core/embed/run_embed.hpp"
#include "core/worker/model_resolution.hpp"

namespace brelvo::embed {

namespace {

class ClipTextEmbedder final : public indexing::analysis::TextEmbedder {
 public:
  explicit ClipTextEmbedder(const AppContext* app) : app_(app) {}

  // The model name is the key-frame model's; the CLIP text tower is the one
  // text encoder this build has, so it serves every name.
  Result<std::vector<std::vector<float>>> embed_texts(std::string_view, std::span<const std::string> texts) override {
    for (const auto& t : texts) {
      if (text::trim(t).empty()) return err("embedding text cannot be empty");
    }
    BRELVO_TRY(std::filesystem::path model,
               worker::find_model_file(app_, kClipTextModelFile, "[CLIP text]", {"BRELVO_CLIP_TEXT_MODEL"}));
    // Held through loading and embedding: concurrent calls share handle_ and path_, and a reload
    // must not replace the model while another call embeds with it.
    std::lock_guard<std::mutex> hold(lock_);
    if (!handle_ || path_ != model) {
      auto loaded = run_embed::DenseTextEmbedder::load(model, run_embed::library_thread_count());
      if (run_embed::failed(loaded)) return err(run_embed::error_of(loaded).text);
      // Reached only after a successful load, so a failed one leaves the previous model and its
      // path in place.
      handle_.emplace(std::move(std::get<run_embed::DenseTextEmbedder>(loaded)));
      path_ = model;
    }
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      auto v = handle_->embed(t);
      if (run_embed::failed(v)) return err(run_embed::error_of(v).text);
      out.push_back(std::move(std::get<std::vector<float>>(v)));
    }
    return out;
  }

 private:
  const AppContext* app_;
  std::mutex lock_;
  std::filesystem::path path_;
  std::optional<run_embed::DenseTextEmbedder> handle_;
};

}  // namespace

std::shared_ptr<indexing::analysis::TextEmbedder> make_clip_text_embedder(const AppContext* app) {
  return std::make_shared<ClipTextEmbedder>(app);
}

}  // namespace brelvo::embed
