// The C interface: handles with their lock and result buffer, and every
// failure as the thread's error text. No exception leaves the library.
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "embed_models.h"
#include "orvikembed.h"

// The last result of each calling thread: a thread that shares the handle
// never overwrites another's floats before they are copied (map nodes stay
// where they are when others are added).
using ResultSlots = std::map<std::thread::id, std::vector<float>>;

struct orvikembed_ctx {
  std::mutex lock;
  std::unique_ptr<orvikembed::TextModel> model;
  ResultSlots results;
  std::vector<float>& result() { return results[std::this_thread::get_id()]; }
};

struct orvikembed_vit {
  std::mutex lock;
  std::unique_ptr<orvikembed::ImageModel> model;
  ResultSlots results;
  std::vector<float>& result() { return results[std::this_thread::get_id()]; }
};

namespace orvikembed {
namespace {

template <typename F>
auto guarded(F&& f, decltype(f()) failure) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    set_error("out of memory");
  } catch (const std::exception& e) {
    set_error(std::string("internal error: ") + e.what());
  }
  return failure;
}

bool all_finite(const std::vector<float>& v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace
}  // namespace orvikembed

extern "C" {

const char* orvikembed_last_error(void) { return orvikembed::last_error().c_str(); }

orvikembed_ctx* orvikembed_init(const char* model_path, int32_t threads) {
  return orvikembed::guarded(
      [&]() -> orvikembed_ctx* {
        orvikembed::set_error("");
        if (threads < 0) {
          orvikembed::set_error("thread count must be zero (automatic) or positive");
          return nullptr;
        }
        orvikembed::ModelFile probe;
        if (!probe.open(model_path)) return nullptr;
        const std::string arch = probe.architecture();
        std::unique_ptr<orvikembed::TextModel> model;
        if (arch == "bert" || arch == "bert-rerank") {
          model = orvikembed::load_bert(model_path, threads, arch);
        } else if (arch == "clip-text") {
          model = orvikembed::load_clip_text(model_path, threads);
        } else {
          orvikembed::set_error("architecture \"" + arch + "\" of " + model_path +
                                " is not a text model (bert, bert-rerank or clip-text)");
          return nullptr;
        }
        if (!model) return nullptr;
        auto* ctx = new orvikembed_ctx();
        ctx->model = std::move(model);
        return ctx;
      },
      nullptr);
}

int32_t orvikembed_is_reranker(const orvikembed_ctx* ctx) { return ctx && ctx->model->is_reranker() ? 1 : 0; }

const float* orvikembed_encode(orvikembed_ctx* ctx, const char* text, int32_t* out_dim) {
  if (out_dim) *out_dim = 0;
  if (ctx == nullptr || text == nullptr) {
    orvikembed::set_error("null handle or text");
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(ctx->lock);
  return orvikembed::guarded(
      [&]() -> const float* {
        std::vector<float>& out = ctx->result();
        if (!ctx->model->encode(text, out)) return nullptr;
        if (!orvikembed::all_finite(out)) {
          orvikembed::set_error("the embedding is not finite");
          return nullptr;
        }
        if (out_dim) *out_dim = static_cast<int32_t>(out.size());
        return out.data();
      },
      nullptr);
}

int32_t orvikembed_rerank_batch(orvikembed_ctx* ctx, const char* query, const char* const* documents, int32_t n,
                                float* scores) {
  if (ctx == nullptr || query == nullptr || n < 0 || (n > 0 && (documents == nullptr || scores == nullptr))) {
    orvikembed::set_error("null handle, query or documents, or a negative count");
    return -1;
  }
  std::lock_guard<std::mutex> hold(ctx->lock);
  return orvikembed::guarded(
      [&]() -> int32_t {
        std::vector<std::string> docs;
        docs.reserve(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
          if (documents[i] == nullptr) {
            orvikembed::set_error("document " + std::to_string(i) + " is null");
            return -1;
          }
          docs.emplace_back(documents[i]);
        }
        std::vector<float> out;
        if (!ctx->model->rerank(query, docs, out)) return -1;
        for (int32_t i = 0; i < n; ++i) scores[i] = out[static_cast<size_t>(i)];
        return n;
      },
      -1);
}

void orvikembed_free(orvikembed_ctx* ctx) { delete ctx; }

orvikembed_vit* orvikembed_vit_init(const char* model_path, int32_t threads) {
  return orvikembed::guarded(
      [&]() -> orvikembed_vit* {
        orvikembed::set_error("");
        if (threads < 0) {
          orvikembed::set_error("thread count must be zero (automatic) or positive");
          return nullptr;
        }
        orvikembed::ModelFile probe;
        if (!probe.open(model_path)) return nullptr;
        const std::string arch = probe.architecture();
        if (arch != "clip-vision") {
          orvikembed::set_error("architecture \"" + arch + "\" of " + model_path +
                                " is not an image model (clip-vision)");
          return nullptr;
        }
        auto model = orvikembed::load_clip_vision(model_path, threads);
        if (!model) return nullptr;
        auto* ctx = new orvikembed_vit();
        ctx->model = std::move(model);
        return ctx;
      },
      nullptr);
}

int32_t orvikembed_vit_dim(const orvikembed_vit* ctx) { return ctx ? ctx->model->dim() : 0; }

const float* orvikembed_vit_encode_file(orvikembed_vit* ctx, const char* image_path, int32_t* out_dim) {
  if (out_dim) *out_dim = 0;
  if (ctx == nullptr || image_path == nullptr) {
    orvikembed::set_error("null handle or image path");
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(ctx->lock);
  return orvikembed::guarded(
      [&]() -> const float* {
        std::vector<float>& out = ctx->result();
        if (!ctx->model->encode_file(image_path, out)) return nullptr;
        if (!orvikembed::all_finite(out)) {
          orvikembed::set_error("the embedding is not finite");
          return nullptr;
        }
        if (out_dim) *out_dim = static_cast<int32_t>(out.size());
        return out.data();
      },
      nullptr);
}

void orvikembed_vit_free(orvikembed_vit* ctx) { delete ctx; }

}  // extern "C"
