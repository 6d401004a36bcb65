// BytesBuilder storage, views, appends and in-place edits. Growth by Grow and WriteRune is
// exact (2 × capacity + n); other appends grow geometrically.
#include "ostrel/bytes_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "ostrel/base64.h"
#include "ostrel/bounds.h"
#include "ostrel/io.h"
#include "ostrel/panic.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"

namespace ostrel {
namespace {

// Whether `b` points into [base, base + size): such input must be copied before the storage
// moves or shifts under it.
bool BuilderOverlaps(ByteView b, const std::uint8_t* base, std::int64_t size) {
  return !b.empty() && base != nullptr && b.data() < base + size && b.data() + b.size() > base;
}

std::int64_t BuilderViewSize(ByteView b) {
  return static_cast<std::int64_t>(b.size());
}

// The text helpers count widths in int; wider widths than that cannot be padded anyway.
int BuilderPadWidth(std::int64_t width) {
  return static_cast<int>(std::clamp<std::int64_t>(width, -1, std::numeric_limits<int>::max()));
}

}  // namespace

void BytesBuilder::Swap(BytesBuilder& other) noexcept {
  std::swap(buf_, other.buf_);
  std::swap(len_, other.len_);
  std::swap(cap_, other.cap_);
}

BytesBuilder BytesBuilder::Clone() const {
  BytesBuilder b;
  b.CopyFrom(*this);
  return b;
}

BytesBuilder& BytesBuilder::CopyFrom(const BytesBuilder& other) {
  if (&other == this) {
    Reset();
    return *this;
  }
  Reset();
  Write(other.Bytes());
  return *this;
}

std::vector<std::uint8_t> BytesBuilder::CloneBuf() const {
  return std::vector<std::uint8_t>(buf_.get(), buf_.get() + len_);
}

void BytesBuilder::Reset() {
  buf_.reset();
  len_ = 0;
  cap_ = 0;
}

void BytesBuilder::Realloc(std::int64_t cap) {
  auto fresh = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(cap));
  if (len_ > 0) std::memcpy(fresh.get(), buf_.get(), static_cast<std::size_t>(len_));
  buf_ = std::move(fresh);
  cap_ = cap;
}

void BytesBuilder::Grow(std::int64_t n) {
  if (n < 0) throw Panic("utils.BytesBuilder.Grow: negative count");
  if (cap_ - len_ >= n) return;
  Realloc(2 * cap_ + n);
}

void BytesBuilder::Reserve(std::int64_t n) {
  if (cap_ - len_ >= n) return;
  Realloc(std::max({len_ + n, 2 * cap_, std::int64_t{16}}));
}

void BytesBuilder::CheckSize(std::int64_t offset, std::int64_t n) {
  std::int64_t want = offset + n;
  if (want <= len_) return;
  Reserve(want - len_);
  std::memset(buf_.get() + len_, 0, static_cast<std::size_t>(want - len_));
  len_ = want;
}

std::string BytesBuilder::StatusString() const {
  return Sprintf("%d/%d", len_, cap_);
}

std::span<std::uint8_t> BytesBuilder::Tail(std::int64_t offset) {
  if (offset < 0 || offset > len_) PanicSliceOrder(offset, len_);
  return {buf_.get() + offset, static_cast<std::size_t>(len_ - offset)};
}

std::span<const std::uint8_t> BytesBuilder::Tail(std::int64_t offset) const {
  if (offset < 0 || offset > len_) PanicSliceOrder(offset, len_);
  return {buf_.get() + offset, static_cast<std::size_t>(len_ - offset)};
}

std::span<std::uint8_t> BytesBuilder::Buff(std::int64_t offset, std::int64_t n) {
  if (n == 0) return Tail(offset);
  return BuffEx(offset, offset + n);
}

std::span<std::uint8_t> BytesBuilder::BuffEx(std::int64_t start, std::int64_t end) {
  if (end < 0 || end > cap_) PanicSliceCap(end, cap_);
  if (start < 0 || start > end) PanicSliceOrder(start, end);
  return {buf_.get() + start, static_cast<std::size_t>(end - start)};
}

std::span<std::uint8_t> BytesBuilder::BuffTrimRight(std::int64_t offset, std::int64_t n,
                                                    ByteView trim) {
  auto view = Buff(offset, n);
  std::size_t size = view.size();
  while (size > 0 && std::find(trim.begin(), trim.end(), view[size - 1]) != trim.end())
    size--;
  return view.first(size);
}

std::uint8_t BytesBuilder::Byte(std::int64_t i) const {
  CheckIndex(i, len_);
  return buf_[static_cast<std::size_t>(i)];
}

std::int64_t BytesBuilder::Index(std::int64_t start, ByteView sep) const {
  auto tail = Tail(start);
  if (sep.empty()) return start;
  auto it = std::search(tail.begin(), tail.end(), sep.begin(), sep.end());
  return it == tail.end() ? -1 : start + (it - tail.begin());
}

std::int64_t BytesBuilder::IndexByte(std::int64_t start, std::uint8_t c) const {
  auto tail = Tail(start);
  auto it = std::find(tail.begin(), tail.end(), c);
  return it == tail.end() ? -1 : start + (it - tail.begin());
}

std::int64_t BytesBuilder::IndexFunc(std::int64_t start,
                                     const std::function<bool(char32_t)>& pred) const {
  auto tail = Tail(start);
  std::string_view s(reinterpret_cast<const char*>(tail.data()), tail.size());
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (pred(r.rune)) return start + static_cast<std::int64_t>(i);
    i += r.width;
  }
  return -1;
}

bool BytesBuilder::HasSuffix(ByteView suffix) const {
  auto content = Bytes();
  return suffix.size() <= content.size() &&
         std::equal(suffix.begin(), suffix.end(), content.end() - BuilderViewSize(suffix));
}

std::int64_t BytesBuilder::Write(ByteView b) {
  std::int64_t n = BuilderViewSize(b);
  if (n == 0) return 0;
  if (cap_ - len_ < n) {
    // The input may be a view of this builder: copy it before the old storage goes.
    std::int64_t cap = std::max({len_ + n, 2 * cap_, std::int64_t{16}});
    auto fresh = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(cap));
    if (len_ > 0) std::memcpy(fresh.get(), buf_.get(), static_cast<std::size_t>(len_));
    std::memcpy(fresh.get() + len_, b.data(), b.size());
    buf_ = std::move(fresh);
    cap_ = cap;
  } else {
    std::memmove(buf_.get() + len_, b.data(), b.size());
  }
  len_ += n;
  return n;
}

void BytesBuilder::WriteByte(std::uint8_t c) {
  Reserve(1);
  buf_[static_cast<std::size_t>(len_++)] = c;
}

std::int64_t BytesBuilder::WriteRune(std::int32_t r) {
  if (r >= 0 && r < 0x80) {
    WriteByte(static_cast<std::uint8_t>(r));
    return 1;
  }
  if (cap_ - len_ < 4) Realloc(2 * cap_ + 4);
  std::string enc;
  AppendUtf8(enc, r < 0 ? kRuneError : static_cast<char32_t>(r));
  std::memcpy(buf_.get() + len_, enc.data(), enc.size());
  len_ += static_cast<std::int64_t>(enc.size());
  return static_cast<std::int64_t>(enc.size());
}

BytesBuilder& BytesBuilder::AppendLine(std::string_view s) {
  Write(s);
  Write("\r\n");
  return *this;
}

BytesBuilder& BytesBuilder::AppendIfNotEmpty(std::string_view s) {
  if (len_ > 0) Write(s);
  return *this;
}

std::vector<std::uint8_t> BytesBuilder::Str2FixedBytes(std::string_view s, std::int64_t n) {
  if (n < 0) PanicMakeSlice();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n), 0);
  std::memcpy(out.data(), s.data(), std::min(out.size(), s.size()));
  return out;
}

BytesBuilder& BytesBuilder::AppendFixedStrWithZeroByte(std::string_view s, std::int64_t n) {
  Write(Str2FixedBytes(s, n));
  return *this;
}

BytesBuilder& BytesBuilder::AppendStrPrefixForWidth(std::string_view s, std::int64_t width,
                                                    std::string_view pad) {
  Write(AddPrefixForWidth(s, BuilderPadWidth(width), pad));
  return *this;
}

BytesBuilder& BytesBuilder::AppendStrSuffixForWidth(std::string_view s, std::int64_t width,
                                                    std::string_view pad) {
  if (width < 0) PanicSliceLen(width, BuilderViewSize(s));
  if (BuilderViewSize(s) > width) {
    Write(s.substr(0, static_cast<std::size_t>(width)));
  } else {
    Write(AddSuffixForWidth(s, BuilderPadWidth(width), pad));
  }
  return *this;
}

BytesBuilder& BytesBuilder::AppendFixedStr(std::string_view s, std::int64_t width,
                                           std::string_view pad) {
  Write(AddSuffixForWidth(s, BuilderPadWidth(width), pad));
  return *this;
}

BytesBuilder& BytesBuilder::AppendRinexV(double v, int precision, std::int64_t width,
                                         bool blank_if_zero) {
  if (v == 0 && blank_if_zero) {
    for (std::int64_t i = 0; i < width; i++)
      WriteByte(' ');
    return *this;
  }
  std::string text = Sprintf(Sprintf("%%.%df", precision), v);
  for (auto i = static_cast<std::int64_t>(text.size()); i < width; i++)
    WriteByte(' ');
  Write(text);
  return *this;
}

std::int64_t BytesBuilder::WriteWithHexStr(std::string_view hex, std::int64_t max) {
  std::int64_t n = 0;
  RangeByteFromHexStr(hex, [&](std::uint8_t c) {
    WriteByte(c);
    n++;
    return max <= 0 || n < max;
  });
  return n;
}

Result<std::int64_t> BytesBuilder::AppendBufFromBase64Str(std::string_view s) {
  auto [bytes, err] = Base64Decode(s);
  if (err) return {0, err};
  return {Write(bytes), nullptr};
}

BytesBuilder& BytesBuilder::WriteUInt16_LE(std::uint16_t v) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  Write(std::span<const std::uint8_t>(b));
  return *this;
}

BytesBuilder& BytesBuilder::WriteUInt32_LE(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; i++)
    b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  Write(std::span<const std::uint8_t>(b));
  return *this;
}

BytesBuilder& BytesBuilder::WriteUInt16_BE(std::uint16_t v) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  Write(std::span<const std::uint8_t>(b));
  return *this;
}

BytesBuilder& BytesBuilder::WriteUInt32_BE(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; i++)
    b[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
  Write(std::span<const std::uint8_t>(b));
  return *this;
}

BytesBuilder& BytesBuilder::WriteUInt64_BE(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; i++)
    b[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
  Write(std::span<const std::uint8_t>(b));
  return *this;
}

namespace {

// The `width` bytes from pos, which must lie within the content.
std::span<const std::uint8_t> BuilderIntBytes(std::span<const std::uint8_t> tail,
                                              std::size_t width) {
  if (tail.size() < width) {
    PanicIndex(static_cast<std::int64_t>(width) - 1, static_cast<std::int64_t>(tail.size()));
  }
  return tail.first(width);
}

std::uint64_t BuilderReadBE(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t c : b)
    v = v << 8 | c;
  return v;
}

std::uint64_t BuilderReadLE(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;)
    v = v << 8 | b[i];
  return v;
}

}  // namespace

std::uint16_t BytesBuilder::Uint16_LE(std::int64_t pos) const {
  return static_cast<std::uint16_t>(BuilderReadLE(BuilderIntBytes(Tail(pos), 2)));
}
std::uint32_t BytesBuilder::Uint32_LE(std::int64_t pos) const {
  return static_cast<std::uint32_t>(BuilderReadLE(BuilderIntBytes(Tail(pos), 4)));
}
std::uint16_t BytesBuilder::Uint16_BE(std::int64_t pos) const {
  return static_cast<std::uint16_t>(BuilderReadBE(BuilderIntBytes(Tail(pos), 2)));
}
std::uint32_t BytesBuilder::Uint32_BE(std::int64_t pos) const {
  return static_cast<std::uint32_t>(BuilderReadBE(BuilderIntBytes(Tail(pos), 4)));
}
std::uint64_t BytesBuilder::Uint64_BE(std::int64_t pos) const {
  return BuilderReadBE(BuilderIntBytes(Tail(pos), 8));
}

BytesBuilder& BytesBuilder::Replace(std::int64_t pos, ByteView b) {
  if (pos < 0) PanicIndex(pos, len_);
  std::vector<std::uint8_t> copy;
  if (BuilderOverlaps(b, buf_.get(), cap_)) {
    copy.assign(b.begin(), b.end());
    b = ByteView(copy);
  }
  std::int64_t n = BuilderViewSize(b);
  std::int64_t i = 0;
  if (pos < len_) {
    i = std::min(n, len_ - pos);
    std::memcpy(buf_.get() + pos, b.data(), static_cast<std::size_t>(i));
  }
  if (i < n) Write(b.span().subspan(static_cast<std::size_t>(i)));
  return *this;
}

BytesBuilder& BytesBuilder::ReplaceUInt16_LE(std::int64_t pos, std::uint16_t v) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  return Replace(pos, std::span<const std::uint8_t>(b));
}

BytesBuilder& BytesBuilder::ReplaceUInt32_LE(std::int64_t pos, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; i++)
    b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return Replace(pos, std::span<const std::uint8_t>(b));
}

BytesBuilder& BytesBuilder::ReplaceUInt16_BE(std::int64_t pos, std::uint16_t v) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return Replace(pos, std::span<const std::uint8_t>(b));
}

BytesBuilder& BytesBuilder::ReplaceUInt32_BE(std::int64_t pos, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; i++)
    b[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
  return Replace(pos, std::span<const std::uint8_t>(b));
}

std::uint8_t BytesBuilder::ByteOr(std::int64_t i, std::uint8_t mask) {
  CheckIndex(i, len_);
  return buf_[static_cast<std::size_t>(i)] |= mask;
}

BytesBuilder& BytesBuilder::InsertByte(std::int64_t pos, std::uint8_t c) {
  return Insert(pos, std::span<const std::uint8_t>(&c, 1));
}

BytesBuilder& BytesBuilder::Insert(std::int64_t pos, ByteView b) {
  if (pos < 0 || pos > len_) PanicSliceOrder(pos, len_);
  std::vector<std::uint8_t> copy;
  if (BuilderOverlaps(b, buf_.get(), cap_)) {
    copy.assign(b.begin(), b.end());
    b = ByteView(copy);
  }
  std::int64_t n = BuilderViewSize(b);
  if (n == 0) return *this;
  Reserve(n);
  std::uint8_t* at = buf_.get() + pos;
  std::memmove(at + n, at, static_cast<std::size_t>(len_ - pos));
  std::memcpy(at, b.data(), b.size());
  len_ += n;
  return *this;
}

BytesBuilder& BytesBuilder::Delete(std::int64_t pos, std::int64_t n) {
  if (pos < 0 || pos > cap_) PanicSliceCap(pos, cap_);
  if (n < 0) PanicSliceOrder(pos, pos + n);
  if (pos >= len_) return *this;
  std::int64_t end = pos + n;
  if (end < len_) {
    std::memmove(buf_.get() + pos, buf_.get() + end, static_cast<std::size_t>(len_ - end));
    len_ -= n;
  } else {
    len_ = pos;
  }
  return *this;
}

BytesBuilder& BytesBuilder::DeleteStart2End(std::int64_t start, std::int64_t end) {
  if (start < 0 || start > cap_) PanicSliceCap(start, cap_);
  if (end < start) PanicSliceOrder(start, end);
  return Delete(start, end - start + 1);
}

BytesBuilder& BytesBuilder::Delete2End(std::int64_t pos) {
  if (pos < 0) PanicSliceOrder(pos, len_);
  if (pos < len_) len_ = pos;
  return *this;
}

namespace {

constexpr char kBuilderHexDigits[] = "0123456789ABCDEF";

void BuilderAppendHex(std::string& out, std::span<const std::uint8_t> bytes, std::string_view sep) {
  for (std::size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) out += sep;
    out += kBuilderHexDigits[bytes[i] >> 4];
    out += kBuilderHexDigits[bytes[i] & 0x0F];
  }
}

}  // namespace

std::string BytesBuilder::HexString(std::string_view sep) const {
  std::string out;
  out.reserve(static_cast<std::size_t>(len_ + static_cast<std::int64_t>(sep.size())) * 2);
  BuilderAppendHex(out, Bytes(), sep);
  return out;
}

std::string BytesBuilder::BufAsHexStr(std::int64_t start, std::int64_t n,
                                      std::string_view sep) const {
  if (start < 0) PanicSliceOrder(start, len_);
  if (start >= len_) return {};
  std::int64_t end = (n <= 0 || start + n >= len_) ? len_ : start + n;
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0) +
                                       static_cast<std::int64_t>(sep.size())) *
              2);
  BuilderAppendHex(
      out, Bytes().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
      sep);
  return out;
}

std::string BytesBuilder::Base64String() const {
  return Base64Encode(Bytes());
}

Error BytesBuilder::SaveToFile(const std::string& file_name) const {
  int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", file_name, errno);
  const std::uint8_t* p = buf_.get();
  std::int64_t left = len_;
  Error err;
  while (left > 0) {
    ssize_t n = ::write(fd, p, static_cast<std::size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("write", file_name, errno);
      break;
    }
    p += n;
    left -= n;
  }
  if (::close(fd) != 0 && !err) err = PathError("close", file_name, errno);
  return err;
}

std::vector<std::uint8_t> CloneBytesEx(ByteView b) {
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

}  // namespace ostrel
