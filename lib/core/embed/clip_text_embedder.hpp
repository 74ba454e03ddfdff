// The shot search's text encoder: CLIP's text tower
// ("clip-text-large-q8_0.gguf", or the file BRELVO_CLIP_TEXT_MODEL names),
// found through the application's one model search (the application's model
// folders of `app`, borrowed for the encoder's life) on each call and kept
// loaded while the path stays the same. The query vectors are unit length
// in CLIP's shared image-text space.
#pragma once

#include <memory>
#include <string_view>

#include "common/app_context.hpp"

#include "core/indexing/analysis/text_embedder.hpp"

namespace brelvo::embed {

inline constexpr std::string_view kClipTextModelFile = "clip-text-large-q8_0.gguf";

std::shared_ptr<indexing::analysis::TextEmbedder> make_clip_text_embedder(const AppContext* app = nullptr);

}  // namespace brelvo::embed
