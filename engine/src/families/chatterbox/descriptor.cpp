// chatterbox: how the session opens and drives the family.
#include "families/chatterbox/chatterbox.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::chatterbox_parts {
namespace {

using namespace orvikasr::family;

// Builds the table of operations through which a session opens, frees and configures a chatterbox
// context, and registers the family's names. The open and free entries point straight at the C
// interface, while the side-file entry goes through a small adapter. The descriptor body stores
// the address of the table's getter, so the table is fetched later by whoever calls it.
constexpr auto open = support::opens<chatterbox_context_default_params, chatterbox_init_from_file>;

int32_t set_side(chatterbox_context* ctx, const char* path) { return chatterbox_set_s3gen_path(ctx, path); }

}  // namespace

const FamilyOps* builtin() { return support::loader_ops<open, chatterbox_free, SideFile::kS3gen, set_side>(); }

}  // namespace orvikasr::family::descriptors::chatterbox_parts

ORVIKASR_FAMILY_DESCRIPTOR(chatterbox) {
  // The aliases in the inner list share one backend entry, so they get the same capability flags.
  d.backends.push_back(
      {{"chatterbox", "chatterbox-tts", "chatterbox-turbo", "chatterbox_turbo", "chatterbox-nano", "chatterbox_nano",
        "chatterbox-finnish-nano", "chatterbox_finnish_nano", "kartoffelbox", "kartoffelbox-turbo",
        "kartoffelbox_turbo", "lahgtna", "lahgtna-chatterbox", "lahgtna-chatterbox-v1"},
       "chatterbox",
       kThreads | kVerbosityAtLeastOne | kGpu | kFlashAttn,
       false});
  d.detections.push_back({"chatterbox", {"chatterbox", "chatterbox_turbo", "kartoffelbox"}});
  d.listed = {{63, "chatterbox"},         {64, "chatterbox-turbo"},
              {65, "chatterbox-nano"},    {66, "chatterbox-finnish-nano"},
              {67, "kartoffelbox-turbo"}, {68, "lahgtna-chatterbox"}};
  d.codec = CodecTaker{true, SideFile::kS3gen, true};
  d.builtin = chatterbox_parts::builtin;
}
