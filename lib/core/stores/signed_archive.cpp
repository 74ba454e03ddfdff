/*
 * Checks detached signatures over an archive and unpacks ZIP entries into a staging folder under
 * size, count and name limits. Verification and extraction are separate steps: the extract
 * functions do not look at a signature, so the caller must verify the same descriptor or bytes
 * first. Verification runs `start`, feeds the data to the hash state and ends with `finish`. Both
 * extract entry points open a libarchive `Reader` and hand it to the shared `extract` loop, which
 * passes each name through `safe_entry_path` before touching the disk. Failures come back as
 * values, and files written before a failure stay in staging for the caller to remove.
 */
#include "core/stores/signed_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace brelvo::signed_archive {
namespace fs = std::filesystem;
namespace {

// Owns one output descriptor, so that each early return in `extract` closes it. Copying is deleted
// because two owners would close the same number twice.
struct ArchiveFd {
  int fd = -1;
  explicit ArchiveFd(int f) : fd(f) {}
  ArchiveFd(const ArchiveFd&) = delete;
  ArchiveFd& operator=(const ArchiveFd&) = delete;
  ~ArchiveFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Decodes exactly `want` bytes, or nothing. Longer input fails inside `sodium_hex2bin`, as it does
// not fit the buffer, and shorter input fails on `len`. Because an end pointer is passed, the
// decoder stops at a foreign character without reporting an error, so the `end` comparison is what
// refuses "ab..zz" style tails.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex, std::size_t want) {
  const std::string trimmed(text::trim(hex));
  std::vector<unsigned char> out(want);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), trimmed.data(), trimmed.size(), nullptr, &len, &end) != 0 || len != want ||
      end != trimmed.data() + trimmed.size()) {
    return std::nullopt;
  }
  return out;
}

// One verification in progress: filled by `start`, fed with `crypto_sign_update`, and consumed by
// a single `finish`.
struct Verifier {
  crypto_sign_state state{};
  std::vector<unsigned char> key;
  std::vector<unsigned char> sig;
};

// The key and signature read, the state started; or the failure text.
std::optional<std::string> start(Verifier& v, std::string_view signature_hex, std::string_view public_key_hex) {
  // A repeated call returns 1, which is fine; only a negative result is a failure.
  if (sodium_init() < 0) return "libsodium is unavailable";
  auto key = from_hex(public_key_hex, crypto_sign_PUBLICKEYBYTES);
  if (!key) return "no valid package signing key is configured";
  // Tested apart from decoding so that an absent signature and a garbled one give different
  // messages. The key is checked earlier still, so a missing key is reported first.
  if (text::trim(signature_hex).empty()) return "archive signature is missing";
  auto sig = from_hex(signature_hex, crypto_sign_BYTES);
  if (!sig) return "archive signature is malformed";
  v.key = std::move(*key);
  v.sig = std::move(*sig);
  crypto_sign_init(&v.state);
  return std::nullopt;
}

std::optional<std::string> finish(Verifier& v) {
  // The multi-part API verifies the prehashed variant Ed25519ph; a plain Ed25519 signature over
  // the same bytes does not pass.
  if (crypto_sign_final_verify(&v.state, v.sig.data(), v.key.data()) != 0) return "invalid archive signature";
  return std::nullopt;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Looks only at the first two characters, so "C:x" and "c:/x" match while "ab:c" does not.
bool drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

ExtractError fault(ExtractError::Kind kind, std::string message, fs::path path = {}) {
  return ExtractError{kind, std::move(message), std::move(path)};
}

// Walks the entries once, checking name, type and declared size before creating anything for an
// entry, then copies its data while counting the bytes really produced. Returns nothing on
// success.
std::optional<ExtractError> extract(archive* a, std::uint64_t archive_bytes, const fs::path& staging,
                                    const Limits& limits) {
  using Kind = ExtractError::Kind;
  // A ratio of 0 is treated as 1, and so is an empty archive below, so the cap is never 0.
  const std::uint64_t ratio = std::max<std::uint64_t>(limits.max_ratio, 1);
  archive_bytes = std::max<std::uint64_t>(archive_bytes, 1);
  // Saturates instead of wrapping. A 2,000-byte archive with ratio 100 may write 200,000 bytes; a
  // product beyond 64 bits becomes the largest value.
  const std::uint64_t ratio_cap = archive_bytes > UINT64_MAX / ratio ? UINT64_MAX : archive_bytes * ratio;
  auto reader_error = [&](const char* fallback) {
    const char* s = archive_error_string(a);
    return fault(Kind::kInvalid, s ? s : fallback);
  };
  std::uint64_t total = 0;
  std::uint64_t declared_total = 0;
  std::size_t entries = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Even a warning from libarchive ends the extraction; only a clean header is accepted.
    if (r != ARCHIVE_OK) return reader_error("invalid zip");
    if (++entries > limits.max_entries) return fault(Kind::kTooLarge, "too many archive entries");
    const char* raw = archive_entry_pathname(entry);
    // An entry without a readable path becomes the empty name, which `safe_entry_path` refuses.
    const std::string_view name = raw ? raw : "";
    auto rel = safe_entry_path(name, limits.names);
    if (!rel) return fault(Kind::kUnsafe, "invalid archive path");
    const auto type = archive_entry_filetype(entry);
    // The link target is checked as well as the type, so an entry that carries one is refused
    // whatever type it claims.
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr) return fault(Kind::kUnsafe, "archive symlink");
    if (archive_entry_hardlink(entry) != nullptr) return fault(Kind::kUnsafe, "archive link");
    // Some packers mark folders only by a trailing slash. The backslash form can get here only
    // under `kWithinRoot`, as the strict rule has already refused it.
    const bool folder = type == AE_IFDIR || name.ends_with('/') || name.ends_with('\\');
    // Type 0 means that the archive recorded no file type; such an entry is handled as a regular
    // file.
    if (!folder && type != AE_IFREG && type != 0) return fault(Kind::kUnsafe, "unsupported archive entry");
    const bool sized = archive_entry_size_is_set(entry) != 0;
    // An entry without a recorded size counts as 0 here; for it the limits on written bytes do the
    // work.
    const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (limits.max_declared_bytes > 0) {
      // Saturating addition, so huge declared sizes cannot wrap round to a small sum.
      declared_total = declared > UINT64_MAX - declared_total ? UINT64_MAX : declared_total + declared;
      if (declared_total > limits.max_declared_bytes) {
        return fault(Kind::kTooLarge, "archive entries declare more than the size limit");
      }
    }
    const fs::path target = rel->empty() ? staging : staging / *rel;
    std::error_code ec;
    if (folder) {
      fs::create_directories(target, ec);
      if (ec) return fault(Kind::kWrite, ec.message(), target);
      continue;
    }
    // Only a folder may stand for the staging root itself; a file needs a name of its own.
    if (rel->empty()) return fault(Kind::kUnsafe, "invalid archive path");
    // Archives need not list a folder before the files in it, so the parents are made here.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fault(Kind::kWrite, ec.message(), target.parent_path());
    // Regular files only, never through a link, never twice.
    ArchiveFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) return fault(Kind::kWrite, errno_text(errno), target);
    std::uint64_t written = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return reader_error("archive read failed");
      if (n == 0) break;
      // Counted and checked before the write, so the chunk that crosses a limit does not reach the
      // disk.
      written += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      if (sized && written > declared) return fault(Kind::kInvalid, "archive entry larger than declared");
      if (written > limits.max_entry_bytes || total > limits.max_total_bytes) {
        return fault(Kind::kTooLarge, "archive entry exceeds the size limit");
      }
      if (total > ratio_cap) return fault(Kind::kTooLarge, "archive expands beyond its allowed ratio");
      const char* p = buf.data();
      std::size_t left = static_cast<std::size_t>(n);
      // `write` may take only part of the chunk; the loop moves on by what was accepted and
      // repeats after an interrupting signal.
      while (left > 0) {
        const ssize_t w = ::write(out.fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fault(Kind::kWrite, errno_text(errno), target);
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    if (sized && written != declared) return fault(Kind::kInvalid, "archive entry smaller than declared");
    // Closed by hand because a delayed write error may only show up now. The descriptor is set to
    // -1 on both paths so that the destructor does not close it again.
    if (::close(out.fd) != 0) {
      out.fd = -1;
      return fault(Kind::kWrite, errno_text(errno), target);
    }
    out.fd = -1;
  }
  return std::nullopt;
}

// Owns the libarchive handle and frees it on each return. Only the ZIP format without an outer
// compression filter is enabled, so other formats fail to open.
struct Reader {
  archive* a = archive_read_new();
  Reader() {
    // The central directory, not the local headers, is what holds modes.
    archive_read_support_format_zip_seekable(a);
    archive_read_support_filter_none(a);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { archive_read_free(a); }
};

// A ZIP that is nothing but its end record with no entries (what a packer
// writes for an empty folder); libarchive does not recognise it.
bool empty_zip(std::span<const unsigned char> b) {
  // The end record has a fixed part of 22 bytes and starts with "PK" 5 6; shorter input is refused
  // before any byte is read.
  if (b.size() < 22 || b[0] != 'P' || b[1] != 'K' || b[2] != 5 || b[3] != 6) return false;
  const unsigned entries = b[10] | (b[11] << 8);
  // Little-endian length of the trailing comment. With a comment of 5 bytes the whole input must
  // be 27 bytes long, so extra data is not accepted as an empty archive.
  const unsigned comment = b[20] | (b[21] << 8);
  return entries == 0 && b.size() == 22u + comment;
}

}  // namespace

bool is_public_key(std::string_view public_key_hex) {
  return from_hex(public_key_hex, crypto_sign_PUBLICKEYBYTES).has_value();
}

// Reads from the start in pieces of 1 MiB, so memory use does not grow with the archive. The
// descriptor stays the caller's and must be seekable; on success its offset is back at 0.
std::optional<std::string> verify_file(int fd, std::string_view signature_hex, std::string_view public_key_hex) {
  Verifier v;
  if (auto bad = start(v, signature_hex, public_key_hex)) return bad;
  std::vector<unsigned char> buf(1 << 20);
  if (::lseek(fd, 0, SEEK_SET) != 0) return "cannot read archive";
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "cannot read archive";
    }
    if (n == 0) break;
    crypto_sign_update(&v.state, buf.data(), static_cast<unsigned long long>(n));
  }
  if (auto bad = finish(v)) return bad;
  if (::lseek(fd, 0, SEEK_SET) != 0) return "cannot read archive";
  return std::nullopt;
}

std::optional<std::string> verify_bytes(std::span<const unsigned char> bytes, std::string_view signature_hex,
                                        std::string_view public_key_hex) {
  Verifier v;
  if (auto bad = start(v, signature_hex, public_key_hex)) return bad;
  crypto_sign_update(&v.state, bytes.data(), static_cast<unsigned long long>(bytes.size()));
  return finish(v);
}

std::optional<fs::path> safe_entry_path(std::string_view name, NameRule rule) {
  // Refused under both rules, before the name is split into parts.
  if (name.empty() || name.front() == '/' || name.front() == '\\' || name.find('\0') != std::string_view::npos ||
      drive_prefix(name)) {
    return std::nullopt;
  }
  if (rule == NameRule::kStrict &&
      (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Splits at "/" only and drops empty and "." parts. The `<=` lets a trailing slash yield one
  // last empty part, which is ignored.
  while (pos <= name.size()) {
    const auto slash = name.find('/', pos);
    const std::string_view part =
        name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") {
      // Under `kWithinRoot` "a/../b" pushes a, pops it and gives "b"; "a/../../b" meets the second
      // ".." with nothing left to pop and is refused.
      if (rule == NameRule::kStrict || parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // A name such as "./" leaves no parts: refused when strict, otherwise the staging folder itself.
  if (parts.empty() && rule == NameRule::kStrict) return std::nullopt;
  fs::path out;
  for (std::string_view p : parts) out /= std::string(p);
  return out;
}

std::optional<ExtractError> extract_zip_file(int fd, const fs::path& staging, const Limits& limits) {
  struct stat st {};
  // The file's size is needed as the base of the ratio cap in `extract`.
  if (::fstat(fd, &st) != 0) return fault(ExtractError::Kind::kInvalid, "cannot read archive");
  if (::lseek(fd, 0, SEEK_SET) != 0) return fault(ExtractError::Kind::kInvalid, "cannot read archive");
  Reader r;
  // libarchive does not close a descriptor opened this way, so it remains the caller's to close.
  if (archive_read_open_fd(r.a, fd, 1 << 16) != ARCHIVE_OK) {
    const char* s = archive_error_string(r.a);
    return fault(ExtractError::Kind::kInvalid, s ? s : "invalid zip");
  }
  return extract(r.a, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), staging, limits);
}

std::optional<ExtractError> extract_zip_bytes(std::span<const unsigned char> bytes, const fs::path& staging,
                                              const Limits& limits) {
  // Succeeds without creating anything, not even the staging folder.
  if (empty_zip(bytes)) return std::nullopt;
  Reader r;
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    const char* s = archive_error_string(r.a);
    return fault(ExtractError::Kind::kInvalid, s ? s : "invalid zip");
  }
  return extract(r.a, bytes.size(), staging, limits);
}

}  // namespace brelvo::signed_archive
