// BytesBuilder: the system's one growable byte buffer, for texts, binary frames with
// most-significant-bit-first bit fields and endian integers, and in-place edits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/byte_view.h"
#include "ostrel/error.h"
#include "ostrel/format.h"

namespace ostrel {

// Not copyable: a copy would share nothing yet look like the same buffer. Use Clone or
// CopyFrom for a copy, std::move to hand it over. Positions and counts are signed 64-bit;
// a position outside the content throws Panic with the runtime's index or slice text.
// Views (Bytes, String, Buff, ...) stay valid until the storage moves (an append beyond
// the capacity, Grow, Reset, CopyFrom).
class BytesBuilder {
 public:
  BytesBuilder() = default;
  BytesBuilder(const BytesBuilder&) = delete;
  BytesBuilder& operator=(const BytesBuilder&) = delete;
  BytesBuilder(BytesBuilder&& other) noexcept { Swap(other); }
  BytesBuilder& operator=(BytesBuilder&& other) noexcept {
    if (this != &other) {
      Reset();
      Swap(other);
    }
    return *this;
  }
  ~BytesBuilder() = default;

  // Construction, copies and size.
  BytesBuilder Clone() const;
  BytesBuilder& CopyFrom(const BytesBuilder& other);
  std::vector<std::uint8_t> CloneBuf() const;
  void Reset();
  void Cleanup() { len_ = 0; }
  void Grow(std::int64_t n);
  void CheckSize(std::int64_t offset, std::int64_t n);
  std::int64_t Len() const { return len_; }
  std::int64_t Cap() const { return cap_; }
  std::string StatusString() const;

  // Views, reads and search.
  std::span<std::uint8_t> Bytes() { return {buf_.get(), static_cast<std::size_t>(len_)}; }
  std::span<const std::uint8_t> Bytes() const {
    return {buf_.get(), static_cast<std::size_t>(len_)};
  }
  std::string_view String() const {
    return {reinterpret_cast<const char*>(buf_.get()), static_cast<std::size_t>(len_)};
  }
  std::span<std::uint8_t> Buff(std::int64_t offset, std::int64_t n);
  std::span<std::uint8_t> BuffEx(std::int64_t start, std::int64_t end);
  // Buff(offset, n) without its trailing run of the bytes in `trim`.
  std::span<std::uint8_t> BuffTrimRight(std::int64_t offset, std::int64_t n, ByteView trim);
  std::uint8_t Byte(std::int64_t i) const;
  std::int64_t Index(std::int64_t start, ByteView sep) const;
  std::int64_t IndexByte(std::int64_t start, std::uint8_t c) const;
  std::int64_t IndexFunc(std::int64_t start, const std::function<bool(char32_t)>& pred) const;
  bool HasSuffix(ByteView suffix) const;

  // Appending.
  std::int64_t Write(ByteView b);
  template <class... B>
  void WriteBytes(const B&... parts) {
    (Write(ByteView(parts)), ...);
  }
  void WriteByte(std::uint8_t c);
  std::int64_t WriteRune(std::int32_t r);
  std::int64_t WriteString(std::string_view s) { return Write(s); }
  BytesBuilder& AppendStr(std::string_view s) {
    Write(s);
    return *this;
  }
  BytesBuilder& AppendLine(std::string_view s);
  template <class... S>
  BytesBuilder& AppendStrs(const S&... texts) {
    (Write(std::string_view(texts)), ...);
    return *this;
  }
  template <class... S>
  BytesBuilder& AppendStrsWithSpliter([[maybe_unused]] std::string_view sep, const S&... texts) {
    bool first = true;
    ((first ? void(first = false) : void(Write(sep)), Write(std::string_view(texts))), ...);
    return *this;
  }
  BytesBuilder& AppendIfNotEmpty(std::string_view s);
  void AppendBuilder(const BytesBuilder& other) { Write(other.Bytes()); }
  template <class... A>
  BytesBuilder& Appendf(std::string_view format, const A&... args) {
    Write(Sprintf(format, args...));
    return *this;
  }
  // The formatted text padded on the left to `width` bytes with copies of `pad`.
  template <class... A>
  BytesBuilder& Appendf_PrefixFixed(std::int64_t width, std::string_view pad,
                                    std::string_view format, const A&... args) {
    return AppendStrPrefixForWidth(Sprintf(format, args...), width, pad);
  }
  BytesBuilder& AppendStrPrefixForWidth(std::string_view s, std::int64_t width,
                                        std::string_view pad);
  // Exactly `width` bytes: s cut to width (even inside a UTF-8 sequence), or padded on the
  // right with copies of `pad`.
  BytesBuilder& AppendStrSuffixForWidth(std::string_view s, std::int64_t width,
                                        std::string_view pad);
  // s padded on the right to `width` bytes; a longer s is appended whole.
  BytesBuilder& AppendFixedStr(std::string_view s, std::int64_t width, std::string_view pad);
  BytesBuilder& AppendFixedStrWithZeroByte(std::string_view s, std::int64_t n);
  BytesBuilder& AppendRinexV(double v, int precision, std::int64_t width, bool blank_if_zero);
  // Appends the bytes written as hexadecimal pairs in `hex` (blanks, CR and LF skipped) up to
  // the first pair that is not hexadecimal, at most `max` of them when max > 0.
  std::int64_t WriteWithHexStr(std::string_view hex, std::int64_t max);
  // Appends the bytes of a standard Base64 text; on a bad text appends nothing and returns
  // the decoder's error.
  Result<std::int64_t> AppendBufFromBase64Str(std::string_view s);
  BytesBuilder& WriteUInt16_LE(std::uint16_t v);
  BytesBuilder& WriteUInt32_LE(std::uint32_t v);
  BytesBuilder& WriteUInt16_BE(std::uint16_t v);
  BytesBuilder& WriteUInt32_BE(std::uint32_t v);
  BytesBuilder& WriteUInt64_BE(std::uint64_t v);
  BytesBuilder& UInt64_BE(std::uint64_t v) { return WriteUInt64_BE(v); }
  // n bytes: the first n bytes of s, or s followed by zero bytes.
  static std::vector<std::uint8_t> Str2FixedBytes(std::string_view s, std::int64_t n);

  // Integers read at a byte position.
  std::uint16_t Uint16_LE(std::int64_t pos) const;
  std::uint32_t Uint32_LE(std::int64_t pos) const;
  std::uint16_t Uint16_BE(std::int64_t pos) const;
  std::uint32_t Uint32_BE(std::int64_t pos) const;
  std::uint64_t Uint64_BE(std::int64_t pos) const;

  // Editing in place.
  BytesBuilder& Replace(std::int64_t pos, ByteView b);
  BytesBuilder& ReplaceUInt16_LE(std::int64_t pos, std::uint16_t v);
  BytesBuilder& ReplaceUInt32_LE(std::int64_t pos, std::uint32_t v);
  BytesBuilder& ReplaceUInt16_BE(std::int64_t pos, std::uint16_t v);
  BytesBuilder& ReplaceUInt32_BE(std::int64_t pos, std::uint32_t v);
  std::uint8_t ByteOr(std::int64_t i, std::uint8_t mask);
  BytesBuilder& InsertByte(std::int64_t pos, std::uint8_t c);
  BytesBuilder& Insert(std::int64_t pos, ByteView b);
  BytesBuilder& Delete(std::int64_t pos, std::int64_t n);
  BytesBuilder& DeleteStart2End(std::int64_t start, std::int64_t end);
  BytesBuilder& Delete2End(std::int64_t pos);

  // Bit fields, counted from a byte offset of the content, most significant bit first.
  std::uint64_t GetBitU64(std::int64_t offset, std::int64_t pos, std::int64_t n) const;
  std::uint32_t GetBitU(std::int64_t offset, std::int64_t pos, std::int64_t n) const;
  std::uint16_t GetBitU16(std::int64_t offset, std::int64_t pos, std::int64_t n) const;
  std::int64_t GetBitUAsInt(std::int64_t offset, std::int64_t pos, std::int64_t n) const;
  std::int64_t GetBitI(std::int64_t offset, std::int64_t pos, std::int64_t n) const;
  void SetBitU64(std::int64_t offset, std::int64_t pos, std::int64_t n, std::uint64_t v);
  void SetBitU32(std::int64_t offset, std::int64_t pos, std::int64_t n, std::uint32_t v) {
    SetBitU64(offset, pos, n, v);
  }
  void SetBitU16(std::int64_t offset, std::int64_t pos, std::int64_t n, std::uint16_t v) {
    SetBitU64(offset, pos, n, v);
  }
  void SetBitU8(std::int64_t offset, std::int64_t pos, std::int64_t n, std::uint8_t v) {
    SetBitU64(offset, pos, n, v);
  }
  void SetBitI64(std::int64_t offset, std::int64_t pos, std::int64_t n, std::int64_t v);
  void SetBitI32(std::int64_t offset, std::int64_t pos, std::int64_t n, std::int32_t v) {
    SetBitI64(offset, pos, n, v);
  }
  void SetBitI16(std::int64_t offset, std::int64_t pos, std::int64_t n, std::int16_t v) {
    SetBitI64(offset, pos, n, v);
  }

  // Text forms and files.
  std::string HexString(std::string_view sep) const;
  std::string BufAsHexStr(std::int64_t start, std::int64_t n, std::string_view sep) const;
  std::string Base64String() const;
  Error SaveToFile(const std::string& file_name) const;

 private:
  void Swap(BytesBuilder& other) noexcept;
  // Moves the content to new storage of exactly `cap` bytes.
  void Realloc(std::int64_t cap);
  // Room for n more bytes, grown geometrically.
  void Reserve(std::int64_t n);
  std::span<std::uint8_t> Tail(std::int64_t offset);
  std::span<const std::uint8_t> Tail(std::int64_t offset) const;

  std::unique_ptr<std::uint8_t[]> buf_;
  std::int64_t len_ = 0;
  std::int64_t cap_ = 0;
};

inline BytesBuilder NewBytesBuilder() {
  return BytesBuilder();
}

// Bit fields of plain byte sequences; bit position 0 is the most significant bit of byte 0.
std::uint64_t GetBitU64(ByteView b, std::int64_t pos, std::int64_t n);
std::uint32_t GetBitU(ByteView b, std::int64_t pos, std::int64_t n);
std::int32_t GetBitI32(ByteView b, std::int64_t pos, std::int64_t n);
void SetBitU64(std::span<std::uint8_t> b, std::int64_t pos, std::int64_t n, std::uint64_t v);

// A copy whose length and capacity both equal the input's length.
std::vector<std::uint8_t> CloneBytesEx(ByteView b);

}  // namespace ostrel
