/*
 * Walks the metadata of a GGUF file from either an open file or bytes in memory, through one
 * GgufSource interface that only moves forward. walk_source checks the magic and the counts, then
 * hands the visitor each key with an EntryReader standing on that key's value. If the visitor
 * leaves the value unread, the walk skips it, because the next key starts right after it.
 * read_gguf_header is a visitor of this kind that collects the keys and the architecture.
 */
#include "core/model_files/gguf_header.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace brelvo::model_files {

namespace {

// Byte size of a fixed-size GGUF value type, 0 for string, array and unknown.
std::uint64_t gguf_scalar_size(std::uint32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 7:
      return 1;  // uint8, int8, bool
    case 2:
    case 3:
      return 2;  // uint16, int16
    case 4:
    case 5:
    case 6:
      return 4;  // uint32, int32, float32
    case 10:
    case 11:
    case 12:
      return 8;  // uint64, int64, float64
    default:
      // Zero sends gguf_skip_value on to its string and array cases, and makes it refuse an array
      // whose elements have no fixed size, such as an array of arrays.
      return 0;
  }
}

// Sequential input with a known end.
class GgufSource {
 public:
  virtual ~GgufSource() = default;
  virtual bool read(void* out, std::uint64_t n) = 0;
  virtual bool skip(std::uint64_t n) = 0;
};

// Borrows the bytes, so they must outlive the source.
class GgufMemorySource final : public GgufSource {
 public:
  explicit GgufMemorySource(std::string_view bytes) : bytes_(bytes) {}
  bool read(void* out, std::uint64_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap, while pos_ + n could. With 10
    // bytes, pos_ 8 and n 2^64-1, the sum would wrap to 7 and pass; 10 - 8 = 2 refuses it.
    if (n > bytes_.size() - pos_) return false;
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) override {
    if (n > bytes_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view bytes_;
  std::uint64_t pos_ = 0;
};

// Reads through a small buffer; skips move the file position without reading.
class GgufFileSource final : public GgufSource {
 public:
  GgufFileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  bool read(void* out, std::uint64_t n) override {
    if (n > size_ - pos_) return false;
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      // Refills only an empty buffer, so a read larger than the buffer takes several rounds: 20000
      // bytes can come as 16384 and then 3616.
      if (head_ == tail_ && !fill()) return false;
      const std::uint64_t take = std::min<std::uint64_t>(n, tail_ - head_);
      std::memcpy(dst, buf_.data() + head_, take);
      head_ += take;
      pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  bool skip(std::uint64_t n) override {
    if (n > size_ - pos_) return false;
    // file_pos_ is always pos_ plus the buffered bytes. With pos_ 100 and 50 bytes buffered, a
    // skip of 30 only moves head_, while a skip of 1000 drops the buffer and sets file_pos_ to
    // 1100.
    const std::uint64_t buffered = tail_ - head_;
    if (n <= buffered) {
      head_ += n;
    } else {
      head_ = tail_ = 0;
      file_pos_ = pos_ + n;
    }
    pos_ += n;
    return true;
  }

 private:
  bool fill() {
    head_ = tail_ = 0;
    const std::uint64_t want = std::min<std::uint64_t>(buf_.size(), size_ - file_pos_);
    if (want == 0) return false;
    ssize_t got;
    do {
      got = ::pread(fd_, buf_.data(), want, static_cast<off_t>(file_pos_));
    } while (got < 0 && errno == EINTR);
    // Zero bytes here means the file has become shorter than the size taken when it was opened.
    if (got <= 0) return false;
    tail_ = static_cast<std::uint64_t>(got);
    file_pos_ += tail_;
    return true;
  }

  // Not owned: walk_gguf_metadata_file opens and closes it.
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;       // logical position
  std::uint64_t file_pos_ = 0;  // file offset of the byte after the buffer
  std::array<char, 16384> buf_{};
  std::uint64_t head_ = 0, tail_ = 0;
};

template <class T>
bool gguf_read_le(GgufSource& in, T& v) {
  // The file's bytes are copied straight into v, which gives the right number only on a
  // little-endian machine; elsewhere the build stops here.
  static_assert(std::endian::native == std::endian::little);
  return in.read(&v, sizeof v);
}

bool gguf_read_string(GgufSource& in, std::string& out) {
  std::uint64_t len = 0;
  if (!gguf_read_le(in, len)) return false;
  // A length beyond what is left fails in read(); refuse it before allocating.
  if (len > std::numeric_limits<std::uint32_t>::max()) return false;
  out.resize(len);
  return in.read(out.data(), len) && text::is_valid_utf8(out);
}

// Reads the text instead of jumping over it, so a skipped string passes the same UTF-8 check as
// one that is asked for.
bool gguf_skip_string(GgufSource& in) {
  std::string s;
  return gguf_read_string(in, s);
}

bool gguf_skip_value(GgufSource& in, std::uint32_t type) {
  if (const std::uint64_t n = gguf_scalar_size(type)) return in.skip(n);
  if (type == kGgufTypeString) return gguf_skip_string(in);
  if (type != kGgufTypeArray) return false;
  std::uint32_t elem = 0;
  std::uint64_t count = 0;
  if (!gguf_read_le(in, elem) || !gguf_read_le(in, count)) return false;
  if (elem == kGgufTypeString) {
    // Each string carries its own length, so they can only be passed one by one; arrays of
    // fixed-size elements are jumped over in one step below.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!gguf_skip_string(in)) return false;
    }
    return true;
  }
  const std::uint64_t size = gguf_scalar_size(elem);
  if (size == 0) return false;
  // The product must not wrap: 2^61 + 1 elements of 8 bytes would come out as 8, and the walk
  // would go on in the middle of the array.
  if (count > std::numeric_limits<std::uint64_t>::max() / size) return false;
  return in.skip(count * size);
}

// The reader of the entry the walk stands on; remembers whether the value
// was consumed, so that the walk skips it otherwise.
class EntryReader final : public GgufValueReader {
 public:
  // key is a view of walk_source's local string, so a reader is valid only during the visit of its
  // entry.
  EntryReader(GgufSource& in, std::string_view key, std::uint32_t type) : in_(in), key_(key), type_(type) {}
  Result<std::string> text() override {
    if (consumed_) return err("the value of " + std::string(key_) + " was read already");
    // A wrong type is refused before anything is read, so the value stays unconsumed and the walk
    // can still skip it.
    if (type_ != kGgufTypeString) return err(std::string(key_) + " is not a text");
    consumed_ = true;
    std::string out;
    if (!gguf_read_string(in_, out)) return err("bad text value of " + std::string(key_));
    return out;
  }
  Result<std::vector<std::string>> texts() override {
    if (consumed_) return err("the value of " + std::string(key_) + " was read already");
    std::uint32_t elem = 0;
    std::uint64_t count = 0;
    if (type_ != kGgufTypeArray) return err(std::string(key_) + " is not a list of texts");
    // Set before the first read because the source cannot go back. If a read fails from here on,
    // the source stands inside the value, so a visitor must pass the error on and not continue.
    consumed_ = true;
    if (!gguf_read_le(in_, elem) || elem != kGgufTypeString || !gguf_read_le(in_, count)) {
      return err(std::string(key_) + " is not a list of texts");
    }
    std::vector<std::string> out;
    // The list grows with the texts really read; a count larger than the input holds ends in a
    // failed read, not in a huge reservation.
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string t;
      if (!gguf_read_string(in_, t)) return err("bad text in " + std::string(key_));
      out.push_back(std::move(t));
    }
    return out;
  }
  bool consumed() const { return consumed_; }

 private:
  GgufSource& in_;
  std::string_view key_;
  std::uint32_t type_;
  bool consumed_ = false;
};

Result<GgufCounts> walk_source(GgufSource& in, const GgufVisitor& visit) {
  char magic[4];
  // probe_model_file_here compares this error text word for word, so both must change together.
  if (!in.read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return err("not a GGUF file");
  GgufCounts counts;
  if (!gguf_read_le(in, counts.version) || !gguf_read_le(in, counts.tensors) || !gguf_read_le(in, counts.entries)) {
    return err("truncated header");
  }
  for (std::uint64_t e = 0; e < counts.entries; ++e) {
    std::string key;
    std::uint32_t type = 0;
    if (!gguf_read_string(in, key) || !gguf_read_le(in, type)) return err("bad metadata key");
    EntryReader reader(in, key, type);
    BRELVO_TRY(GgufWalk next, visit(key, type, reader));
    // Stops without skipping the current value, so nothing after this key is checked.
    // counts.entries is the header's figure, not the number visited.
    if (next == GgufWalk::kStop) return counts;
    if (!reader.consumed() && !gguf_skip_value(in, type)) return err("bad metadata value of " + key);
  }
  return counts;
}

}  // namespace

Result<GgufCounts> walk_gguf_metadata_file(const std::filesystem::path& path, const GgufVisitor& visit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  GgufFileSource in(fd, static_cast<std::uint64_t>(st.st_size));
  // Kept in a variable so that the descriptor is closed on success and on error alike.
  auto counts = walk_source(in, visit);
  ::close(fd);
  return counts;
}

Result<GgufCounts> walk_gguf_metadata_bytes(std::string_view bytes, const GgufVisitor& visit) {
  GgufMemorySource in(bytes);
  return walk_source(in, visit);
}

bool GgufHeader::has_key(std::string_view key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

Result<GgufHeader> read_gguf_header(const std::filesystem::path& path) {
  GgufHeader out;
  BRELVO_TRY(out.counts, walk_gguf_metadata_file(path, [&out](std::string_view key, std::uint32_t type,
                                                               GgufValueReader& value) -> Result<GgufWalk> {
               // Makes a copy, since the view ends with the visit.
               out.keys.emplace_back(key);
               // An architecture of another type leaves the field empty instead of failing the
               // read; if the key is repeated, the last text wins.
               if (key == "general.architecture" && type == kGgufTypeString) {
                 BRELVO_TRY(out.architecture, value.text());
               }
               return GgufWalk::kNext;
             }));
  return out;
}

}  // namespace brelvo::model_files
