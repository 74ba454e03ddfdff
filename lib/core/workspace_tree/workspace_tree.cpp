#include "core/workspace_tree/workspace_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/dir_handle.hpp"
#include "common/text.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "core/workspace_tree/moved_records.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::file_tree {
namespace {

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

struct EntryMeta {
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<double> modified_ms;
  std::optional<double> created_ms;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::optional<double> timestamp_ms(const statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec / 1'000'000);
}

// Reads an entry's metadata; `follow` decides whether a link is followed.
Result<EntryMeta> read_meta(const fs::path& path, bool follow, int* error_code = nullptr) {
  struct statx sx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO, &sx) != 0) {
    const int e = errno;
    if (error_code) *error_code = e;
    return err(errno_text(e));
  }
  EntryMeta meta;
  meta.is_directory = S_ISDIR(sx.stx_mode);
  meta.size = sx.stx_size;
  if (sx.stx_mask & STATX_MTIME) meta.modified_ms = timestamp_ms(sx.stx_mtime);
  if (sx.stx_mask & STATX_BTIME) meta.created_ms = timestamp_ms(sx.stx_btime);
  if (!meta.created_ms) meta.created_ms = meta.modified_ms;
  meta.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  meta.inode = sx.stx_ino;
  return meta;
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

constexpr std::array<std::string_view, 10> kVideoExtensions = {"mp4", "mov", "mkv", "avi", "webm",
                                                               "m4v", "flv", "wmv", "mpg", "mpeg"};
constexpr std::array<std::string_view, 9> kAudioExtensions = {"mp3", "wav",  "m4a",  "aac", "flac",
                                                              "ogg", "opus", "aiff", "wma"};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text::to_lower`, with ASCII lowered in place.
std::string lowered(const std::string& s) {
  if (!is_ascii(s)) return text::to_lower(s);
  std::string out = s;
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// `is_supported_media_path` of a bare name, without making a path of it:
// the extension is what follows the last "." unless that "." begins the
// name.
bool has_media_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 > 4) return false;
  char ext[5] = {};
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    const char c = name[i];
    ext[i - dot - 1] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view e(ext, name.size() - dot - 1);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), e) != kVideoExtensions.end() ||
         std::find(kAudioExtensions.begin(), kAudioExtensions.end(), e) != kAudioExtensions.end();
}

bool keep(const WorkspaceTreeNode& node) {
  return node.is_directory ? !node.children.empty() : is_supported_media_path(node.name);
}

std::function<void(const fs::path&)>& entry_listed_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// A folder being listed: its path (for messages), its open descriptor, and
// where its nodes sit: the canonical root as shown and the folder's relative
// path ("" for the root itself).
struct FolderAt {
  const fs::path& path;
  int fd;
  const std::string& root_text;
  const std::string& relative;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// An entry that went away between the listing and a look at it.
bool vanished(int e) { return e == ENOENT; }

Result<std::vector<WorkspaceTreeNode>> collect_children(const FolderAt& folder);

std::string child_relative(const std::string& parent, std::string_view name) {
  std::string out = parent;
  if (!out.empty()) out.push_back('/');
  const std::size_t at = out.size();
  out += name;
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\\', '/');
  return out;
}

std::string absolute_text(const std::string& root_text, const std::string& relative) {
  if (!root_text.empty() && root_text.back() == '/') return root_text + relative;
  return root_text + "/" + relative;
}

void fill_meta(WorkspaceTreeNode& node, const EntryMeta& meta) {
  node.is_directory = meta.is_directory;
  if (!meta.is_directory) node.size = meta.size;
  node.created_at = meta.created_ms;
  node.modified_at = meta.modified_ms;
}

// Metadata of `name` inside the folder, the link itself for a link.
int read_meta_at(int dir_fd, const char* name, EntryMeta& meta) {
  struct statx sx {};
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO,
            &sx) != 0) {
    return errno;
  }
  meta.is_directory = S_ISDIR(sx.stx_mode);
  meta.size = sx.stx_size;
  meta.modified_ms = (sx.stx_mask & STATX_MTIME) ? timestamp_ms(sx.stx_mtime) : std::nullopt;
  meta.created_ms = (sx.stx_mask & STATX_BTIME) ? timestamp_ms(sx.stx_btime) : std::nullopt;
  if (!meta.created_ms) meta.created_ms = meta.modified_ms;
  return 0;
}

// The kept children of a subfolder named `name`; none (and no error) when
// it went away before it could be opened.
Result<std::optional<std::vector<WorkspaceTreeNode>>> collect_subfolder(const FolderAt& parent, const char* name,
                                                                        const fs::path& path,
                                                                        const std::string& relative) {
  const int fd = ::openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // Gone, or replaced by something that is no folder: what the listing
    // saw is no longer there.
    if (vanished(e) || e == ENOTDIR || e == ELOOP) return std::optional<std::vector<WorkspaceTreeNode>>();
    return err(fmt::format("Failed to read workspace directory {}: {}", shown(path), errno_text(e)));
  }
  BRELVO_TRY(std::vector<WorkspaceTreeNode> children,
             collect_children(FolderAt{path, fd, parent.root_text, relative}));
  return std::optional<std::vector<WorkspaceTreeNode>>(std::move(children));
}

// Lists one folder (its descriptor is taken over and closed here). The
// metadata of an entry is read only when it can be kept: a folder once
// something below it is kept, a file when its name is a media name (the
// type the listing reports spares the rest a look). An entry that goes away
// between the listing and that look is left out.
Result<std::vector<WorkspaceTreeNode>> collect_children(const FolderAt& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder.fd));
  if (!dir) {
    const int e = errno;
    ::close(folder.fd);
    return err(fmt::format("Failed to read workspace directory {}: {}", shown(folder.path), errno_text(e)));
  }
  struct Kept {
    std::string key;  // the lower-cased name, computed once for the sort
    WorkspaceTreeNode node;
  };
  std::vector<Kept> kept;
  const auto& hook = entry_listed_hook();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) {
        return err(fmt::format("Failed to inspect an entry under {}: {}", shown(folder.path), errno_text(errno)));
      }
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == ".." || is_ignored_workspace_entry(raw)) continue;
    const unsigned char listed_type = entry->d_type;
    // Valid until the next read of this folder, which comes after its use.
    const char* raw_name = entry->d_name;
    const auto path = [&] { return folder.path / raw_name; };
    if (hook) hook(path());

    WorkspaceTreeNode node;
    node.name = text::from_utf8_lossy(raw);
    if (listed_type != DT_DIR && listed_type != DT_UNKNOWN && !has_media_name(node.name)) continue;
    node.relative_path = child_relative(folder.relative, node.name);
    node.id = node.relative_path;
    node.absolute_path = absolute_text(folder.root_text, node.relative_path);

    EntryMeta meta;
    bool have_meta = false;
    if (listed_type != DT_DIR) {
      if (const int e = read_meta_at(folder.fd, raw_name, meta); e != 0) {
        if (vanished(e)) continue;
        return err(fmt::format("Failed to read metadata for workspace entry {}: {}", shown(path()), errno_text(e)));
      }
      have_meta = true;
      if (!meta.is_directory && !has_media_name(node.name)) continue;
    }
    if (!have_meta || meta.is_directory) {
      BRELVO_TRY(auto children, collect_subfolder(folder, raw_name, path(), node.relative_path));
      if (!children || children->empty()) continue;
      node.children = std::move(*children);
      if (!have_meta) {
        if (const int e = read_meta_at(folder.fd, raw_name, meta); e != 0) {
          if (vanished(e)) continue;
          return err(fmt::format("Failed to read metadata for workspace entry {}: {}", shown(path()), errno_text(e)));
        }
        // Replaced by a file after its listing: it is not the folder read.
        if (!meta.is_directory) continue;
      }
    }
    fill_meta(node, meta);
    std::string key = lowered(node.name);
    kept.push_back(Kept{std::move(key), std::move(node)});
  }
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Kept& a = kept[x];
    const Kept& b = kept[y];
    if (a.node.is_directory != b.node.is_directory) return a.node.is_directory;
    if (a.key != b.key) return a.key < b.key;
    if (a.node.name != b.node.name) return a.node.name < b.node.name;
    return a.node.relative_path < b.node.relative_path;
  });
  std::vector<WorkspaceTreeNode> nodes;
  nodes.reserve(kept.size());
  for (std::size_t i : order) nodes.push_back(std::move(kept[i].node));
  return nodes;
}

// The kept subtree of the folder at `path` (resolved by the caller), whose
// relative path is `relative`.
Result<std::vector<WorkspaceTreeNode>> collect_folder_tree(const fs::path& root, const fs::path& path,
                                                           const std::string& relative) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("Failed to read workspace directory {}: {}", shown(path), errno_text(errno)));
  const std::string root_text = shown(root);
  return collect_children(FolderAt{path, fd, root_text, relative});
}

// The node of one entry of known metadata (for the watcher): a folder
// gets its kept subtree.
Result<WorkspaceTreeNode> build_node(const fs::path& root, const fs::path& path, const EntryMeta& meta) {
  auto relative = relative_path_text(root, path);
  if (!relative) {
    return err(
        fmt::format("Failed to compute relative path for {} against {}: prefix not found", shown(path), shown(root)));
  }
  WorkspaceTreeNode node;
  node.name = shown(path.filename());
  if (node.name.empty()) return err("Workspace entry is missing a file name: " + shown(path));
  node.id = *relative;
  node.relative_path = *relative;
  node.absolute_path = shown(root / fs::path(*relative));
  fill_meta(node, meta);
  if (meta.is_directory) {
    BRELVO_TRY(node.children, collect_folder_tree(root, path, *relative));
  }
  return node;
}

// The lower-cased haystack contains the needle; an ASCII haystack is
// lowered on the fly, as lowering maps it byte by byte.
bool lowered_contains(const std::string& haystack, const std::string& lowered_needle) {
  if (!is_ascii(haystack)) return text::to_lower(haystack).find(lowered_needle) != std::string::npos;
  return std::search(haystack.begin(), haystack.end(), lowered_needle.begin(), lowered_needle.end(),
                     [](char h, char n) { return ascii_lower(h) == n; }) != haystack.end();
}

// Filters the scanned nodes, taking the kept ones over from the scan.
std::vector<WorkspaceTreeNode> filter_nodes(std::vector<WorkspaceTreeNode>& nodes, const std::string& query,
                                            std::vector<std::string>& matched, std::vector<std::string>& expanded) {
  std::vector<WorkspaceTreeNode> kept;
  for (WorkspaceTreeNode& node : nodes) {
    std::vector<WorkspaceTreeNode> children = filter_nodes(node.children, query, matched, expanded);
    const bool matches = lowered_contains(node.name, query) || lowered_contains(node.relative_path, query);
    if (matches) matched.push_back(node.id);
    if (!matches && children.empty()) continue;
    node.children = std::move(children);
    if (node.is_directory && !node.children.empty()) expanded.push_back(node.id);
    kept.push_back(std::move(node));
  }
  return kept;
}

// A directory named by the front end, fully canonicalised (links followed,
// since things will be put inside it) and kept inside the root.
Result<fs::path> resolve_workspace_directory_path(const fs::path& root, std::string_view relative_path) {
  BRELVO_TRY(std::string normalized, brelvo::workspace::normalize_workspace_relative_path(relative_path));
  BRELVO_CHECK(brelvo::workspace::ensure_unambiguous_relative_path(root, normalized));
  const fs::path joined = root / fs::path(normalized);
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return err(fmt::format("Failed to resolve workspace entry {}: {}", shown(joined), ec.message()));
  BRELVO_CHECK(ensure_inside_workspace_root(root, canonical));
  if (canonical == root) return err("Cannot operate on the workspace root");
  return canonical;
}

// The checked folder `dir` (canonical, inside `root`) as a handle that no
// later change of the path can redirect: opened from the root with no
// symbolic link allowed on the way. 0 or the errno value.
int open_checked_folder(const fs::path& root, const fs::path& dir, files::UniqueFd& out) {
  files::UniqueFd root_fd;
  if (const int e = files::open_directory(root, root_fd); e != 0) return e;
  const fs::path relative = dir.lexically_relative(root);
  if (relative.empty()) return EXDEV;
  return files::open_directory_beneath(root_fd.get(), relative.native() == "." ? "" : relative.native(), out);
}

std::string name_too_long_text() { return "Workspace entry name is too long"; }

// Renames `source` to `target` inside handles on their checked folders,
// never replacing an existing entry unless `target` is the source itself
// under another spelling (a change of letter case). 0 or the errno value.
int rename_entry(const fs::path& root, const fs::path& source, const fs::path& target, bool same_entry) {
  files::UniqueFd from;
  files::UniqueFd to;
  if (const int e = open_checked_folder(root, source.parent_path(), from); e != 0) return e;
  if (const int e = open_checked_folder(root, target.parent_path(), to); e != 0) return e;
  const std::string from_text = source.filename().native();
  const std::string to_text = target.filename().native();
  const char* from_name = from_text.c_str();
  const char* to_name = to_text.c_str();
  if (same_entry) return ::renameat(from.get(), from_name, to.get(), to_name) == 0 ? 0 : errno;
  if (::renameat2(from.get(), from_name, to.get(), to_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // The file system cannot refuse replacement itself: look again in the
  // very folder the rename lands in, just before it.
  struct stat st {};
  if (::fstatat(to.get(), to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from.get(), from_name, to.get(), to_name) == 0 ? 0 : errno;
}

bool is_same_entry(const fs::path& a, const fs::path& b) {
  auto ma = read_meta(a, false);
  auto mb = read_meta(b, false);
  return ma && mb && ma->device == mb->device && ma->inode == mb->inode;
}

// The rename, with the records the workspace keeps for the media moved to
// the new path in the same step.
Status move_entry_with_records(const fs::path& root, const fs::path& source, const fs::path& target, int& error) {
  const bool same = is_same_entry(source, target);
  return move_with_media_records(
      root, source, target, [&] { return rename_entry(root, source, target, same); },
      [&] { return rename_entry(root, target, source, same); }, error);
}

// `path` (inside `root`) is one of the folders the tree hides, or lies
// below one: the workspace's own data and a repository's history are never
// renamed, moved, deleted or filled from the tree. Checked on resolved
// paths, so a link that leads there is refused as well.
Status refuse_hidden_entry(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  for (const fs::path& segment : relative) {
    if (!is_ignored_workspace_entry(segment.native())) continue;
    return err(locales::message_with_args("workspace.error.hidden_entry", {{"path", shown(relative)}}));
  }
  return ok_status();
}

}  // namespace

void detail::set_entry_listed_hook(std::function<void(const fs::path&)> hook) { entry_listed_hook() = std::move(hook); }

bool is_data_folder_name(std::string_view name) {
  if (name.size() != 4 && name.size() != 7) return false;
  std::string lowered(name);
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lowered == ".git" || lowered == ".brelvo";
}

bool is_ignored_workspace_entry(std::string_view name) { return is_data_folder_name(name) || name == ".DS_Store"; }

bool is_supported_video_path(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end();
}

bool is_supported_media_path(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return is_supported_video_path(path) ||
         std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end();
}

bool compare_workspace_tree_nodes(const WorkspaceTreeNode& a, const WorkspaceTreeNode& b) {
  if (a.is_directory != b.is_directory) return a.is_directory;
  const std::string la = text::to_lower(a.name);
  const std::string lb = text::to_lower(b.name);
  if (la != lb) return la < lb;
  if (a.name != b.name) return a.name < b.name;
  return a.relative_path < b.relative_path;
}

std::optional<std::string> relative_path_text(const fs::path& root, const fs::path& path) {
  if (!brelvo::workspace::path_is_within(root, path)) return std::nullopt;
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += shown(*p);
  }
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Result<fs::path> resolve_workspace_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return err(fmt::format("Failed to resolve workspace directory {}: {}", shown(root), ec.message()));
  auto status = fs::status(canonical, ec);
  if (ec) return err(fmt::format("Failed to stat workspace directory {}: {}", shown(canonical), ec.message()));
  if (!fs::is_directory(status)) return err("Workspace path must point to a directory: " + shown(canonical));
  return canonical;
}

Status ensure_inside_workspace_root(const fs::path& root, const fs::path& path) {
  if (!brelvo::workspace::path_is_within(root, path)) {
    return err("Workspace path escapes the workspace root: " + shown(path));
  }
  return ok_status();
}

Result<fs::path> resolve_workspace_entry_path(const fs::path& root, std::string_view relative_path) {
  BRELVO_TRY(std::string normalized, brelvo::workspace::normalize_workspace_relative_path(relative_path));
  BRELVO_CHECK(brelvo::workspace::ensure_unambiguous_relative_path(root, normalized));
  // `normalized` holds no ".." and never starts with "/", so the join keeps
  // the root; the lexical clean-up only drops inner "." and "//".
  fs::path joined = (root / fs::path(normalized)).lexically_normal();
  if (joined.filename().empty()) joined = joined.parent_path();
  std::error_code ec;
  // Only the parent is canonicalised: the entry itself may be a link, and
  // it is the link that the caller acts on.
  fs::path parent = fs::canonical(joined.parent_path(), ec);
  if (ec) return err(fmt::format("Failed to resolve workspace entry {}: {}", shown(joined), ec.message()));
  const fs::path entry = parent / joined.filename();
  BRELVO_CHECK(ensure_inside_workspace_root(root, entry));
  if (entry == root) return err("Cannot operate on the workspace root");
  if (fs::symlink_status(entry, ec).type() == fs::file_type::not_found || ec) {
    return err(
        fmt::format("Failed to resolve workspace entry {}: {}", shown(joined), ec ? ec.message() : errno_text(ENOENT)));
  }
  return entry;
}

Status validate_entry_name(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return err("Workspace entry name cannot be empty");
  if (trimmed == "." || trimmed == "..") return err("Workspace entry name is invalid");
  if (trimmed.find('\0') != std::string_view::npos) return err("Workspace entry name cannot contain NUL characters");
  if (trimmed.find('/') != std::string_view::npos || trimmed.find('\\') != std::string_view::npos) {
    return err("Workspace entry name cannot contain path separators");
  }
  return ok_status();
}

Status validate_workspace_target_path(const fs::path& root, std::string_view source_relative_path,
                                      const fs::path& source, const fs::path& target) {
  BRELVO_CHECK(ensure_inside_workspace_root(root, target));
  if (target == root) return err("Cannot target the workspace root");
  if (target == source) return ok_status();
  int error_code = 0;
  auto meta = read_meta(target, false, &error_code);
  if (!meta && error_code == ENOENT) return ok_status();
  if (!meta && error_code == ENAMETOOLONG) return err(name_too_long_text());
  // Anything already there (a dangling link too) is kept, unless it is the
  // source itself under another spelling.
  if (meta && is_same_entry(target, source)) return ok_status();
  return err(fmt::format("Target path already exists for workspace entry {}", source_relative_path));
}

Result<WorkspaceTreeSnapshot> scan_workspace_tree(const fs::path& root_path) {
  BRELVO_TRY(fs::path root, resolve_workspace_root(root_path));
  auto meta = read_meta(root, true);
  if (!meta) return err(fmt::format("Failed to stat workspace directory {}: {}", shown(root), meta.error()));
  WorkspaceTreeSnapshot snapshot;
  snapshot.root_name = shown(root.filename());
  snapshot.root_path = shown(root);
  if (snapshot.root_name.empty()) snapshot.root_name = snapshot.root_path;
  snapshot.generated_at = meta->modified_ms.value_or(0.0);
  BRELVO_TRY(snapshot.nodes, collect_folder_tree(root, root, ""));
  return snapshot;
}

Result<WorkspaceTreeSearchResult> search_workspace_tree(const fs::path& root, std::string_view query) {
  WorkspaceTreeSearchResult result;
  result.query = std::string(text::trim(query));
  BRELVO_TRY(WorkspaceTreeSnapshot snapshot, scan_workspace_tree(root));
  if (result.query.empty()) {
    result.snapshot = std::move(snapshot);
    return result;
  }
  const std::string lowered = text::to_lower(result.query);
  std::vector<WorkspaceTreeNode> nodes = filter_nodes(snapshot.nodes, lowered, result.matched_ids, result.expanded_ids);
  if (result.matched_ids.size() > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())) {
    return err("Search result set is too large to represent");
  }
  result.match_count = static_cast<std::int32_t>(result.matched_ids.size());
  snapshot.nodes = std::move(nodes);
  result.snapshot = std::move(snapshot);
  return result;
}

Result<WorkspaceTreeSnapshot> rename_workspace_tree_entry(const fs::path& root_path, std::string_view relative_path,
                                                          std::string_view next_name) {
  BRELVO_TRY(fs::path root, resolve_workspace_root(root_path));
  BRELVO_TRY(fs::path source, resolve_workspace_entry_path(root, relative_path));
  BRELVO_CHECK(refuse_hidden_entry(root, source));
  BRELVO_CHECK(validate_entry_name(next_name));
  if (!source.has_parent_path()) return err("Workspace entry must have a parent directory");
  const fs::path target = source.parent_path() / std::string(text::trim(next_name));
  BRELVO_CHECK(refuse_hidden_entry(root, target));
  BRELVO_CHECK(validate_workspace_target_path(root, relative_path, source, target));
  if (target != source) {
    int e = 0;
    BRELVO_CHECK(move_entry_with_records(root, source, target, e));
    if (e != 0) {
      if (e == ENAMETOOLONG) return err(name_too_long_text());
      return err(
          fmt::format("Failed to rename workspace entry {} to {}: {}", shown(source), shown(target), errno_text(e)));
    }
  }
  return scan_workspace_tree(root);
}

Result<WorkspaceTreeSnapshot> move_workspace_tree_entry(const fs::path& root_path,
                                                        std::string_view source_relative_path,
                                                        std::string_view target_directory_relative_path,
                                                        std::optional<std::string_view> target_name) {
  BRELVO_TRY(fs::path root, resolve_workspace_root(root_path));
  BRELVO_TRY(fs::path source, resolve_workspace_entry_path(root, source_relative_path));
  BRELVO_CHECK(refuse_hidden_entry(root, source));
  fs::path target_dir = root;
  if (!text::trim(target_directory_relative_path).empty()) {
    BRELVO_TRY(target_dir, resolve_workspace_directory_path(root, target_directory_relative_path));
    std::error_code ec;
    auto status = fs::status(target_dir, ec);
    if (ec) return err(fmt::format("Failed to inspect workspace directory {}: {}", shown(target_dir), ec.message()));
    if (!fs::is_directory(status)) {
      return err("Target workspace path must point to a directory: " + shown(target_dir));
    }
  }
  std::string name;
  if (target_name) {
    BRELVO_CHECK(validate_entry_name(*target_name));
    name = std::string(text::trim(*target_name));
  } else {
    if (source.filename().empty()) return err("Workspace entry must include a file name");
    name = source.filename().string();
  }
  if (source == root) return err("Cannot move the workspace root");
  if (brelvo::workspace::path_is_within(source, target_dir)) return err("Cannot move a directory into itself");
  const fs::path target = target_dir / name;
  BRELVO_CHECK(refuse_hidden_entry(root, target));
  BRELVO_CHECK(validate_workspace_target_path(root, source_relative_path, source, target));
  if (target != source) {
    int e = 0;
    BRELVO_CHECK(move_entry_with_records(root, source, target, e));
    if (e != 0) {
      if (e == ENAMETOOLONG) return err(name_too_long_text());
      return err(
          fmt::format("Failed to move workspace entry {} to {}: {}", shown(source), shown(target), errno_text(e)));
    }
  }
  return scan_workspace_tree(root);
}

Result<WorkspaceTreeSnapshot> delete_workspace_tree_entry(const fs::path& root_path, std::string_view relative_path) {
  BRELVO_TRY(fs::path root, resolve_workspace_root(root_path));
  BRELVO_TRY(fs::path entry, resolve_workspace_entry_path(root, relative_path));
  BRELVO_CHECK(refuse_hidden_entry(root, entry));
  // The removal runs inside a handle on the checked parent folder, so a
  // folder on the way swapped for a link cannot send it elsewhere; the
  // entry itself is not followed: a link is removed, never what it points to.
  files::UniqueFd parent;
  const std::string name_text = entry.filename().native();
  const char* name = name_text.c_str();
  struct stat st {};
  if (const int e = open_checked_folder(root, entry.parent_path(), parent); e != 0) {
    return err(fmt::format("Failed to inspect workspace entry {}: {}", shown(entry), errno_text(e)));
  }
  if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return err(fmt::format("Failed to inspect workspace entry {}: {}", shown(entry), errno_text(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    if (const int e = files::remove_tree_at(parent.get(), name); e != 0) {
      return err(fmt::format("Failed to delete workspace directory {}: {}", shown(entry), errno_text(e)));
    }
  } else if (::unlinkat(parent.get(), name, 0) != 0) {
    return err(fmt::format("Failed to delete workspace file {}: {}", shown(entry), errno_text(errno)));
  }
  return scan_workspace_tree(root);
}

Result<std::optional<WorkspaceTreeNode>> build_workspace_tree_node_for_path(const fs::path& root_path,
                                                                            const fs::path& path) {
  BRELVO_TRY(fs::path root, resolve_workspace_root(root_path));
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return err(fmt::format("Failed to resolve workspace entry {}: {}", shown(path), ec.message()));
  BRELVO_CHECK(ensure_inside_workspace_root(root, canonical));
  if (is_ignored_workspace_entry(canonical.filename().native())) return std::optional<WorkspaceTreeNode>();
  auto meta = read_meta(canonical, true);
  if (!meta) {
    return err(fmt::format("Failed to read metadata for workspace entry {}: {}", shown(canonical), meta.error()));
  }
  BRELVO_TRY(WorkspaceTreeNode node, build_node(root, canonical, *meta));
  if (!keep(node)) return std::optional<WorkspaceTreeNode>();
  return std::optional<WorkspaceTreeNode>(std::move(node));
}

}  // namespace brelvo::file_tree
