// chatterbox: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(chatterbox) {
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
}
