// Malformed and hostile model files of both families, written by the kit:
// each is refused at load with a message naming the fault, never aborted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/kit/semantic_edits.hpp"
#include "speaker_embed.h"
#include "speaker_models.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// One way to spoil a valid model. The label identifies the case when a check fails, since all
// cases of a family run inside one test.
struct Edit {
  const char* what;
  // Gets a copy of the base model, so an edit may change it freely.
  std::function<void(GgufModel&)> apply;
  const char* message;  // a part of the refusal on standard error
};

// Writes one spoiled model, loads it and expects null plus the given text. A template, because the
// two families have context types and functions of their own.
template <typename Init, typename Free>
void expect_refused(const GgufModel& base, const Edit& e, Init init, Free release) {
  TempDir dir;
  GgufModel m = base;
  e.apply(m);
  const auto path = dir / "model.gguf";
  // A failed ASSERT leaves this helper only; the loop of the caller goes on with the next edit.
  ASSERT_TRUE(m.write(path)) << e.what;
  testing::internal::CaptureStderr();
  auto* ctx = init(path.string().c_str(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx, nullptr) << e.what;
  // Called with null in the expected case, so the release functions have to accept it. Should a
  // spoiled file load after all, its context is freed here.
  release(ctx);
  EXPECT_NE(err.find(e.message), std::string::npos) << e.what << ": " << err;
}

TEST(SpeakerRefusals, Titanet) {
  // The default shape is tiny: the messages below speak of 8 mel bins and 16 channels, and the
  // encoder has three blocks, b0 to b2.
  const GgufModel base = speaker_test::titanet_model({});
  // Each entry breaks one thing and leaves the rest valid, so the message can be tied to its
  // check. For n_fft, 256 is a power of two but below the window of 400, while 600 is long enough
  // but no power of two.
  const Edit edits[] = {
      {"pointwise weight missing", [](GgufModel& m) { m.drop_tensor("enc.b1.s0.pw.w"); },
       "required tensor 'enc.b1.s0.pw.w' not found"},
      {"depthwise weight missing", [](GgufModel& m) { m.drop_tensor("enc.b1.s1.dw.w"); },
       "required tensor 'enc.b1.s1.dw.w' not found"},
      {"attention weight missing", [](GgufModel& m) { m.drop_tensor("dec.asp.tdnn.w"); },
       "required tensor 'dec.asp.tdnn.w' not found"},
      {"projection missing", [](GgufModel& m) { m.drop_tensor("dec.fc.w"); }, "required tensor 'dec.fc.w'"},
      {"projection too narrow",
       [](GgufModel& m) {
         // 6144 * 100 = 614400 values, where the default embedding of 192 needs 6144 * 192 =
         // 1179648.
         m.reshape_tensor("dec.fc.w", {6144, 100});
       },
       "'dec.fc.w' holds 614400 values, 1179648 expected"},
      {"pointwise of the wrong width",
       [](GgufModel& m) {
         // One output channel short of the 16 that the block needs.
         m.reshape_tensor("enc.b0.s0.pw.w", {8, 15});
       },
       "'enc.b0.s0.pw.w' holds"},
      {"short running variance", [](GgufModel& m) { m.reshape_tensor("enc.b0.s0.bn.v", {5}); },
       "'enc.b0.s0.bn.v' holds 5 values, 16 expected"},
      {"short pooled normalisation", [](GgufModel& m) { m.reshape_tensor("dec.pool_bn.m", {3072}); },
       "'dec.pool_bn.m' holds 3072 values, 6144 expected"},
      {"short bias", [](GgufModel& m) { m.reshape_tensor("dec.fc.b", {10}); }, "'dec.fc.b' holds 10 values"},
      {"depthwise over the wrong channels",
       [](GgufModel& m) {
         // The first dimension is the tap count and the second the channels: 5 taps are fine, but
         // 7 channels do not match the 16 that arrive.
         m.reshape_tensor("enc.b1.s0.dw.w", {5, 7});
       },
       "7 channels x 5 taps; 16 channels"},
      {"even depthwise kernel",
       [](GgufModel& m) {
         // The channel count is right this time, so the tap count is what gets refused. An even
         // kernel has no middle tap and cannot be centred on a frame.
         m.reshape_tensor("enc.b1.s0.dw.w", {4, 16});
       },
       "an odd tap count"},
      {"squeeze of the wrong width",
       [](GgufModel& m) {
         m.reshape_tensor("enc.b0.se.fc2.w", {3, 16});
       },
       "'enc.b0.se.fc2.w' holds"},
      {"residual of the wrong width",
       [](GgufModel& m) {
         m.reshape_tensor("enc.b2.res.conv.w", {16, 100});
       },
       "'enc.b2.res.conv.w' holds"},
      {"n_fft below the window", [](GgufModel& m) { m.set_u32("titanet.n_fft", 256); },
       "n_fft 256 is not a power of two of at least 400"},
      {"n_fft not a power of two", [](GgufModel& m) { m.set_u32("titanet.n_fft", 600); }, "n_fft 600"},
      {"undersized filterbank",
       [](GgufModel& m) {
         // 257 is the bin count of a 512-point transform, 512 / 2 + 1. Four rows of it make 1028
         // weights, half of the 8 * 257 = 2056 needed.
         m.reshape_tensor("mel_filterbank", {257, 4});
       },
       "mel_filterbank holds 1028 weights, 8 x 257 are needed"},
      {"filterbank missing", [](GgufModel& m) { m.drop_tensor("mel_filterbank"); }, "mel_filterbank holds 0"},
      {"epilog width", [](GgufModel& m) { m.set_u32("titanet.epilog_channels", 2048); },
       "epilog_channels 2048 is not 3072"},
      {"block arrays missing", [](GgufModel& m) { m.drop_key("titanet.block_repeats"); },
       "titanet: block_repeats/kernels array size mismatch"},
      {"block count without arrays", [](GgufModel& m) { m.set_u32("titanet.n_blocks", 100000); },
       "array size mismatch"},
      {"two sub-layers in the last block",
       [](GgufModel& m) {
         // Still three entries for three blocks, so the array sizes agree and the last entry is at
         // fault.
         m.set_i32_array("titanet.block_repeats", {1, 2, 2});
       },
       "exactly 1 in the last block"},
      {"huge sub-layer count",
       [](GgufModel& m) {
         // 2^30 sub-layers have to be refused by their number; a loader that first made room for
         // them or looked up a tensor for each would run out of memory or time.
         m.set_i32_array("titanet.block_repeats", {1, 1 << 30, 1});
       },
       "block 1 has 1073741824 sub-layers"},
      {"no mel bins", [](GgufModel& m) { m.set_u32("titanet.n_mels", 0); }, "unsupported sizes (n_mels 0"},
      {"negative embedding size", [](GgufModel& m) { m.set_i32("titanet.emb_dim", -4); },
       "titanet.emb_dim = -4 is outside"},
  };
  // The base stays untouched, so the edits do not add up and their order does not matter.
  for (const Edit& e : edits) expect_refused(base, e, titanet_init, titanet_free);
}

TEST(SpeakerRefusals, Wespeaker) {
  const GgufModel base = speaker_test::wespeaker_model({});
  // The messages about missing tensors carry counts, and the entries use them to tell cases apart:
  // shortening the conv1 list gives blocks=15/15 against 16 strides, while dropping a tensor
  // leaves blocks=16/16.
  const Edit edits[] = {
      {"architecture missing", [](GgufModel& m) { m.drop_key("voicedetect.arch"); }, "wespeaker: unsupported arch ''"},
      {"other architecture", [](GgufModel& m) { m.set_str("voicedetect.arch", "resnet"); },
       "unsupported arch 'resnet'"},
      {"n_fft below the window", [](GgufModel& m) { m.set_u32("voicedetect.fbank.n_fft", 256); },
       "n_fft 256 is not a power of two of at least the window length 400"},
      {"n_fft not a power of two", [](GgufModel& m) { m.set_u32("voicedetect.fbank.n_fft", 500); }, "n_fft 500"},
      {"window of zero", [](GgufModel& m) { m.set_u32("voicedetect.fbank.win_length", 0); }, "window length 0"},
      {"negative hop", [](GgufModel& m) { m.set_i32("voicedetect.fbank.hop_length", -5); },
       "voicedetect.fbank.hop_length = -5 is outside"},
      {"fifteen blocks", [](GgufModel& m) { m.truncate_key("voicedetect.resnet.conv1_weight", 15); },
       "wespeaker: missing tensors (blocks=15/15 stride=16"},
      {"conv2 weight missing", [](GgufModel& m) { m.drop_tensor("layer.3.c2.w"); }, "missing tensors (blocks=16/16"},
      {"stem missing", [](GgufModel& m) { m.drop_tensor("stem.w"); }, "missing tensors"},
      {"embedding weight missing", [](GgufModel& m) { m.drop_tensor("model.seg_1.weight"); }, "seg=0/256"},
      {"conv1 on the wrong channels",
       [](GgufModel& m) {
         // Block 3 widens the path from 4 to 8 channels, so block 5 receives 8; a first
         // convolution that reads 4 cannot follow.
         m.reshape_tensor("layer.5.c1.w", {3, 3, 4, 8});
       },
       "conv1 weight 'layer.5.c1.w' is 3x3x4x8"},
      {"kernel of five",
       [](GgufModel& m) {
         // The channels fit and only the 3x3 kernel size is wrong.
         m.reshape_tensor("layer.0.c2.w", {5, 5, 4, 4});
       },
       "conv2 weight 'layer.0.c2.w' is 5x5x4x4"},
      {"two-dimensional stem",
       [](GgufModel& m) {
         // 9 * 4 = 36 is also the number of values in a 3x3 stem from one channel to four, so a
         // check of the element count alone would let this through.
         m.reshape_tensor("stem.w", {9, 4});
       },
       "stem weight 'stem.w'"},
      {"shortcut needed but missing", [](GgufModel& m) { m.drop_tensor("layer.3.sc.w"); },
       "block 3 changes shape (4 to 8 channels, stride 2) without a shortcut"},
      {"shortcut of the wrong width",
       [](GgufModel& m) {
         // Weight and bias are narrowed together. They agree with each other, so the refusal has
         // to come from comparing the weight with the width of the block.
         m.reshape_tensor("layer.7.sc.w", {1, 1, 8, 4});
         m.reshape_tensor("layer.7.sc.b", {4});
       },
       "shortcut weight 'layer.7.sc.w'"},
      {"conv bias of the wrong length", [](GgufModel& m) { m.reshape_tensor("layer.2.c1.b", {3}); },
       "bias 'layer.2.c1.b' holds 3 values, 4 expected"},
      {"stride of zero",
       [](GgufModel& m) {
         // Only entry 3 changes, to 0; the strides of 2 at blocks 7 and 13 stay. A zero stride
         // would otherwise end up as a divisor in the output size.
         m.set_i32_array("voicedetect.resnet.stride", {1, 1, 1, 0, 1, 1, 1, 2, 1, 1, 1, 1, 1, 2, 1, 1});
       },
       "block 3 has stride 0"},
      {"embedding weight of the wrong width",
       [](GgufModel& m) {
         // 30 * 256 = 7680 values against 256 * 32 = 8192.
         m.reshape_tensor("model.seg_1.weight", {30, 256});
       },
       "embedding weight holds 7680 values, 256 x 32 are needed"},
      {"embedding bias of the wrong length", [](GgufModel& m) { m.reshape_tensor("model.seg_1.bias", {100}); },
       "embedding bias holds 100 values, 256 expected"},
  };
  for (const Edit& e : edits) expect_refused(base, e, wespeaker_init, wespeaker_free);
}

// A file whose tensor `name` (the last one written) is patched to zero
// elements; ggml's writer cannot write such a tensor itself.
std::filesystem::path with_empty_tensor(const TempDir& dir, const GgufModel& m, const std::string& name) {
  // The tensor name becomes the file name, so several such files can share one directory.
  const auto path = dir / (name + ".gguf");
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a path.
  EXPECT_TRUE(m.write(path));
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The last occurrence is wanted: in a GGUF file the tensor descriptions follow the metadata,
  // where the same name might appear earlier.
  const size_t at = bytes.str().rfind(name);
  EXPECT_NE(at, std::string::npos);
  const uint64_t zero = 0;
  // After the name come the dimension count as a 32-bit number and then the sizes as 64-bit
  // numbers. Skipping the name and 4 bytes therefore lands on the first size, and the eight zero
  // bytes replace exactly that one.
  EXPECT_TRUE(orvikasr_testkit::patch_file(path, at + name.size() + 4, &zero, sizeof zero));  // after n_dims
  return path;
}

TEST(SpeakerRefusals, ZeroSizeTensors) {
  TempDir dir;
  const auto t = with_empty_tensor(dir, speaker_test::titanet_model({}), "dec.fc.b");
  const auto w = with_empty_tensor(dir, speaker_test::wespeaker_model({}), "mean_vec");
  // One capture can serve both loads, since each expected message starts with the name of its
  // family.
  testing::internal::CaptureStderr();
  EXPECT_EQ(titanet_init(t.string().c_str(), 1), nullptr);
  EXPECT_EQ(wespeaker_init(w.string().c_str(), 1), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("titanet: tensor 'dec.fc.b' holds no values"), std::string::npos) << err;
  EXPECT_NE(err.find("wespeaker: tensor 'mean_vec' holds no values"), std::string::npos) << err;
}

TEST(SpeakerRefusals, UnreadableFiles) {
  TempDir dir;
  const auto good = dir / "good.gguf";
  ASSERT_TRUE(speaker_test::wespeaker_model({}).write(good));
  const auto cut = dir / "cut.gguf";
  // Loses the last 100 bytes, so the file begins like a good one and ends too early.
  ASSERT_TRUE(orvikasr_testkit::copy_truncated(good, cut, std::filesystem::file_size(good) - 100));
  // Both loaders get both paths, although the file was written for WeSpeaker; neither may return a
  // context.
  for (const auto& path : {cut, dir / "absent.gguf"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(wespeaker_init(path.string().c_str(), 1), nullptr);
    EXPECT_EQ(titanet_init(path.string().c_str(), 1), nullptr);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  }
  // For a null path only the null result is required, not a message.
  EXPECT_EQ(wespeaker_init(nullptr, 1), nullptr);
  EXPECT_EQ(titanet_init(nullptr, 1), nullptr);
}

// The kit's semantic edits on both families: every weight is read on the
// host as F32 (so a norm or bias stored as F16 or Q8_0 is converted, not
// refused), every key is checked or unused. Each edited file is refused at
// load or embeds a second of audio; none aborts or hangs.
template <typename Init, typename Embed, typename Free>
void sweep(const GgufModel& base, std::initializer_list<const char*> parts, Init init, Embed embed, Free release) {
  namespace kit = orvikasr_testkit;
  // Joins two sets: the tensors whose names match the given parts, stored in other types, and the
  // kit's general edits.
  const auto edits = kit::join({kit::retyped(base, kit::tensors_matching(base, parts)), kit::kit_edits(base)});
  // With no edits the loop below would pass without testing anything, for example if tensor names
  // changed and nothing matched.
  ASSERT_FALSE(edits.empty());
  const std::vector<float> pcm = speaker_test::signal(16000);
  // Larger than the embeddings of both families; its size is passed along as the capacity.
  std::vector<float> out(4096);
  TempDir dir;
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    // A fresh copy per edit; the file below, in contrast, is overwritten each time.
    GgufModel m = base;
    e.apply(m);
    const auto path = dir / "edited.gguf";
    ASSERT_TRUE(m.write(path));
    testing::internal::CaptureStderr();
    auto* ctx = init(path.string().c_str(), 1);
    // Accepted files have to survive a full run too, since a bad value may do harm only when the
    // model computes. The outcome of the call is not judged, just that it comes back.
    if (ctx != nullptr) embed(ctx, pcm.data(), static_cast<int64_t>(pcm.size()), out.data(), 4096);
    const std::string err = testing::internal::GetCapturedStderr();
    release(ctx);
    // A refusal is as good as a run, but it must say something. Its wording is left open, as the
    // edits are generic.
    if (ctx == nullptr) {
      EXPECT_FALSE(err.empty()) << "refused without a message";
    }
  }
}

TEST(SpeakerRefusals, TitanetSemanticEditsAreRefusedOrRunNeverAborted) {
  speaker_test::TitanetShape shape;
  // The projection shrinks from 6144 * 192 to 6144 * 16 values, a twelfth, and the sweep writes it
  // again for every edit.
  shape.emb_dim = 16;  // a small projection keeps each edited file small
  sweep(speaker_test::titanet_model(shape), {"bias", "norm", "bn", "mean", "var"}, titanet_init, titanet_embed,
        titanet_free);
}

TEST(SpeakerRefusals, WespeakerSemanticEditsAreRefusedOrRunNeverAborted) {
  // The default WeSpeaker shape is used as it is; its embedding weight has just 8192 values.
  sweep(speaker_test::wespeaker_model({}), {"bias", "norm", "bn", "mean", "var"}, wespeaker_init, wespeaker_embed,
        wespeaker_free);
}

}  // namespace
