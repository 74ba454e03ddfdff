// Signed ZIP archives that the application unpacks: the CUDA engine package
// and the DaVinci Resolve plug-in.
//
// Trust: an archive is used only when its detached signature verifies. The
// signature is an Ed25519ph signature (Ed25519 over the SHA-512 of the whole
// archive, so the archive can be read in pieces), written as hexadecimal
// text, and the public key (hexadecimal, 32 bytes) comes from a setting that
// has no built-in value: with no key nothing verifies.
//
// Extraction: entries in the order of the central directory into a staging
// folder the caller owns. Names with a NUL byte, absolute names, drive
// prefixes and names that climb above the staging folder with ".." are
// refused, and so are links (symbolic or hard), devices and other special
// entries. Files are created exclusively and never through a link. Sizes
// count the bytes actually written: an entry whose data pass its declared
// size is refused, and extraction stops as soon as the written total passes
// the cap, or `max_ratio` times the archive's own size (an archive that
// inflates without bound never fills the disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brelvo::signed_archive {

// The verification's failure text, or nothing when the signature is good.
// `signature_hex` is the detached signature's text (white space around it is
// ignored).
std::optional<std::string> verify_file(int fd, std::string_view signature_hex, std::string_view public_key_hex);
std::optional<std::string> verify_bytes(std::span<const unsigned char> bytes, std::string_view signature_hex,
                                        std::string_view public_key_hex);
// Whether `public_key_hex` is a well-formed Ed25519 public key.
bool is_public_key(std::string_view public_key_hex);

// How entry names are read.
enum class NameRule {
  // No ".." at all, and neither "\" nor ":" anywhere (names a Windows
  // system would read as a drive or a stream).
  kStrict,
  // ".." allowed as long as it stays inside the staging folder (a/../b is
  // b); absolute names and drive prefixes refused.
  kWithinRoot,
};

struct Limits {
  std::uint64_t max_entry_bytes = 4ull << 30;
  std::uint64_t max_total_bytes = 8ull << 30;  // written bytes, all entries
  // Declared sizes, all entries, refused before the entry is written
  // (0: not checked).
  std::uint64_t max_declared_bytes = 0;
  std::size_t max_entries = 10000;
  // Written bytes per byte of archive; deflate reaches about 1000 on
  // repeated data, packaged programs a few.
  std::uint64_t max_ratio = 100;
  NameRule names = NameRule::kStrict;
};

struct ExtractError {
  enum class Kind {
    kInvalid,   // not a readable ZIP, or an entry that lies about its size
    kUnsafe,    // a name, link or special entry that is refused
    kTooLarge,  // a size cap
    kWrite,     // the file system refused (path says where)
  };
  Kind kind = Kind::kInvalid;
  std::string message;
  std::filesystem::path path;
};

std::optional<ExtractError> extract_zip_file(int fd, const std::filesystem::path& staging, const Limits& limits);
std::optional<ExtractError> extract_zip_bytes(std::span<const unsigned char> bytes,
                                              const std::filesystem::path& staging, const Limits& limits);

// The relative path an entry name stands for under `rule`; nothing when the
// name is refused. An empty result is the staging folder itself.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name, NameRule rule);

}  // namespace brelvo::signed_archive
