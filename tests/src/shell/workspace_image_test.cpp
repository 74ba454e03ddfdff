// The application origin's image route: the images inside an open
// workspace's ".brelvo" folder are served, and every other request is
// refused (a table of paths outside, with "..", through links out, of other
// types, missing).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "context/assets.hpp"
#include "context/workspace_images.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::context {
namespace {

namespace fs = std::filesystem;

// Percent-encodes every byte except ASCII letters, digits and "/-_.", so a space becomes "%20".
// The bytes are taken as unsigned because a negative char would be out of range for `isalnum` and
// would index before `hex`.
std::string encoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

TEST(WorkspaceImageRoute, ServesImagesInsideTheDataFolderAndRefusesTheRest) {
  testkit::TempDir tmp;
  const fs::path root = tmp.path() / "my work";
  const fs::path data = root / ".brelvo";
  const fs::path frames = data / "indexes" / "video-shots" / "1-clip";
  fs::create_directories(frames);
  // The eight-byte PNG signature and four filler characters. The images are only recognisable by
  // their first bytes; nothing here could be decoded as a picture.
  const std::string png("\x89PNG\r\n\x1a\n0000", 12);
  const std::string jpeg("\xff\xd8\xff\xe0rest", 8);
  testkit::write_file(frames / "scene_00001.png", png);
  // A space and a capital extension: the path must survive escaping, and the type must be found
  // regardless of case.
  testkit::write_file(data / "face" / "a b.JPG", jpeg);
  testkit::write_file(root / "outside.png", png);               // in the workspace, outside its data folder
  testkit::write_file(tmp.path() / "elsewhere.png", png);       // outside the workspace
  // Has the extension of an image but the content of a database, so a check of the name alone
  // would let it through.
  testkit::write_file(data / "workspace.db.png", "SQLite format 3");  // named like an image
  testkit::write_file(data / "notes.txt", "text");
  // Three links: to a file outside, to a folder outside, and to an image that is itself served.
  // The last shows that a link is refused even when its target is allowed.
  fs::create_symlink(tmp.path() / "elsewhere.png", data / "link-out.png");
  fs::create_symlink(tmp.path(), data / "dir-out");
  fs::create_symlink(frames / "scene_00001.png", data / "link-in.png");
  ::mkfifo((data / "pipe.png").c_str(), 0600);
  // Like the pipe above, this has an image's name but is no regular file. A plain blocking open of
  // the pipe for reading would hang the test, since nothing ever writes to it.
  fs::create_directories(data / "folder.png");

  // Granting both the workspace and its data folder must still yield one folder, in canonical
  // form.
  const fs::path granted[] = {root, data};
  const auto folders = workspace_data_folders(granted);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], fs::canonical(data));
  ServePolicy policy;
  policy.workspace_data_folders = folders;
  // An empty table, so a served body can only have come from the disk.
  FrontendAssetTable table(AssetTableData{});
  auto get = [&](const std::string& path) {
    // The "#x" fragment must be cut off before the path is read; otherwise the extension would be
    // ".png#x" and the served cases would fail.
    return serve_app_origin_request(table, "brelvo-app://localhost/workspace-image?path=" + encoded(path) + "#x",
                                    "brelvo-app://localhost", policy);
  };

  struct Served {
    fs::path path;
    std::string type;
    std::string body;
  };
  for (const auto& s : {Served{frames / "scene_00001.png", "image/png", png},
                        Served{data / "face" / "a b.JPG", "image/jpeg", jpeg},
                        Served{data / "link-in.png", "", ""}}) {
    HttpResponse r = get(s.path.string());
    // An empty `type` marks a case that must be refused.
    if (s.type.empty()) {
      // A link inside the folder is still a link at the name: refused.
      EXPECT_EQ(r.status, 403) << s.path;
      continue;
    }
    ASSERT_EQ(r.status, 200) << s.path << ": " << std::string(r.body.begin(), r.body.end());
    EXPECT_EQ(r.header("Content-Type"), s.type);
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), s.body);
    // The allowed origin is the one passed to the request, not a wildcard.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "brelvo-app://localhost");
  }

  struct Refused {
    std::string what;
    std::string path;
    int status;
  };
  // A path inside the folder that does not exist gives 404; the others give 403. "dot-dot back in"
  // and "a single dot" would resolve to images that are served above, so it is the spelling of the
  // path that is refused, not where it leads.
  const Refused refused[] = {
      {"outside the data folder", (root / "outside.png").string(), 403},
      {"outside the workspace", (tmp.path() / "elsewhere.png").string(), 403},
      {"dot-dot out", (data / ".." / "outside.png").string(), 403},
      {"dot-dot back in", (frames / ".." / "1-clip" / "scene_00001.png").string(), 403},
      {"a single dot", (data / "." / "face" / "a b.JPG").string(), 403},
      {"a link out", (data / "link-out.png").string(), 403},
      {"through a linked folder", (data / "dir-out" / "elsewhere.png").string(), 403},
      {"not an image type", (data / "notes.txt").string(), 403},
      {"image name, other content", (data / "workspace.db.png").string(), 403},
      {"a pipe", (data / "pipe.png").string(), 403},
      {"a folder", (data / "folder.png").string(), 403},
      {"relative", "indexes/video-shots/1-clip/scene_00001.png", 403},
      {"empty", "", 403},
      {"missing", (frames / "none.png").string(), 404},
      {"missing folder", (data / "none" / "x.png").string(), 404},
  };
  for (const auto& c : refused) {
    HttpResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.header("Content-Type"), "text/plain") << c.what;
  }
  // No query, a bad escape, and a NUL byte.
  for (const std::string uri : {"brelvo-app://localhost/workspace-image", "brelvo-app://localhost/workspace-image?path=%zz",
                                "brelvo-app://localhost/workspace-image?path=%2Fa%00.png"}) {
    // "%zz" is no hex escape. "%2Fa%00.png" decodes to "/a", a NUL and ".png": the string ends
    // like an image name, while a C call would stop at "/a".
    EXPECT_EQ(serve_app_origin_request(table, uri, "brelvo-app://localhost", policy).status, 403) << uri;
  }
  // Without an open workspace nothing is served.
  ServePolicy closed;
  // This file was served above under the other policy, so the refusal comes from the empty folder
  // list.
  EXPECT_EQ(serve_app_origin_request(table,
                                     "brelvo-app://localhost/workspace-image?path=" +
                                         encoded((frames / "scene_00001.png").string()),
                                     "brelvo-app://localhost", closed)
                .status,
            403);
}

}  // namespace
}  // namespace brelvo::context
