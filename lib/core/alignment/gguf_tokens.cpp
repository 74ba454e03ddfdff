#include "core/alignment/gguf_tokens.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/text.hpp"

namespace brelvo::alignment {

namespace {

constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;

// Byte size of a fixed-size GGUF value type, 0 for string, array and unknown.
std::uint64_t scalar_size(std::uint32_t type) {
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
      return 0;
  }
}

// Sequential input with a known end.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool read(void* out, std::uint64_t n) = 0;
  virtual bool skip(std::uint64_t n) = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  bool read(void* out, std::uint64_t n) override {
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
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  bool read(void* out, std::uint64_t n) override {
    if (n > size_ - pos_) return false;
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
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
    if (got <= 0) return false;
    tail_ = static_cast<std::uint64_t>(got);
    file_pos_ += tail_;
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;       // logical position
  std::uint64_t file_pos_ = 0;  // file offset of the byte after the buffer
  std::array<char, 16384> buf_{};
  std::uint64_t head_ = 0, tail_ = 0;
};

template <class T>
bool read_le(Source& in, T& v) {
  static_assert(std::endian::native == std::endian::little);
  return in.read(&v, sizeof v);
}

bool read_string(Source& in, std::string& out) {
  std::uint64_t len = 0;
  if (!read_le(in, len)) return false;
  // A length beyond what is left fails in read(); refuse it before allocating.
  if (len > std::numeric_limits<std::uint32_t>::max()) return false;
  out.resize(len);
  return in.read(out.data(), len) && text::is_valid_utf8(out);
}

bool skip_string(Source& in) {
  std::string s;
  return read_string(in, s);
}

bool skip_value(Source& in, std::uint32_t type) {
  if (const std::uint64_t n = scalar_size(type)) return in.skip(n);
  if (type == kTypeString) return skip_string(in);
  if (type != kTypeArray) return false;
  std::uint32_t elem = 0;
  std::uint64_t count = 0;
  if (!read_le(in, elem) || !read_le(in, count)) return false;
  if (elem == kTypeString) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!skip_string(in)) return false;
    }
    return true;
  }
  const std::uint64_t size = scalar_size(elem);
  if (size == 0) return false;
  if (count > std::numeric_limits<std::uint64_t>::max() / size) return false;
  return in.skip(count * size);
}

Result<std::vector<std::string>> read_tokens(Source& in) {
  char magic[4];
  if (!in.read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return err("not a GGUF file");
  std::uint32_t version = 0;
  std::uint64_t tensors = 0, entries = 0;
  if (!read_le(in, version) || !read_le(in, tensors) || !read_le(in, entries)) return err("truncated header");
  for (std::uint64_t e = 0; e < entries; ++e) {
    std::string key;
    std::uint32_t type = 0;
    if (!read_string(in, key) || !read_le(in, type)) return err("bad metadata key");
    if (key != "tokenizer.ggml.tokens") {
      if (!skip_value(in, type)) return err("bad metadata value of " + key);
      continue;
    }
    std::uint32_t elem = 0;
    std::uint64_t count = 0;
    if (type != kTypeArray || !read_le(in, elem) || elem != kTypeString || !read_le(in, count)) {
      return err("tokenizer.ggml.tokens is not a list of texts");
    }
    std::vector<std::string> tokens;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string t;
      if (!read_string(in, t)) return err("bad token text");
      tokens.push_back(std::move(t));
    }
    return tokens;
  }
  return err("no tokenizer.ggml.tokens");
}

}  // namespace

Result<std::vector<std::string>> read_gguf_tokens_from_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  FileSource in(fd, static_cast<std::uint64_t>(st.st_size));
  auto tokens = read_tokens(in);
  ::close(fd);
  return tokens;
}

Result<std::vector<std::string>> read_gguf_tokens_from_bytes(std::string_view bytes) {
  MemorySource in(bytes);
  return read_tokens(in);
}

std::optional<CharVocabulary> build_char_vocabulary(const std::vector<std::string>& tokens) {
  CharVocabulary vocab;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t.empty()) continue;
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') continue;
    char32_t c;
    if (t == "|" || t == "\u2581") {
      c = U' ';
    } else {
      const text::Decoded d = text::decode_at(t, 0);
      if (!d.valid || d.len != t.size()) continue;
      c = d.cp;
    }
    vocab.try_emplace(c, static_cast<std::uint32_t>(i));
  }
  if (vocab.empty()) return std::nullopt;
  return vocab;
}

}  // namespace brelvo::alignment
