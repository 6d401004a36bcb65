// Base64 of the standard alphabet, decoding one four-character quantum at a time so that an
// error can name the exact input offset.
#include "ostrel/base64.h"

#include <array>

#include "ostrel/format.h"

namespace ostrel {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBase64Invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeBase64DecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map)
    v = kBase64Invalid;
  for (int i = 0; i < 64; i++)
    map[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  return map;
}
constexpr auto kBase64DecodeMap = MakeBase64DecodeMap();

Error Base64Corrupt(std::size_t offset) {
  return Errorf("illegal base64 data at input byte %d", offset);
}

bool IsBase64Newline(char c) {
  return c == '\n' || c == '\r';
}

// Decodes the quantum starting at `si` into `out`; returns the error, if any, and moves `si`.
Error DecodeBase64Quantum(std::string_view src, std::size_t& si, std::vector<std::uint8_t>& out) {
  std::uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  Error err;
  for (int j = 0; j < 4; j++) {
    if (si == src.size()) {
      if (j == 0) return nullptr;
      return Base64Corrupt(si - static_cast<std::size_t>(j));
    }
    char in = src[si++];
    std::uint8_t v = kBase64DecodeMap[static_cast<unsigned char>(in)];
    if (v != kBase64Invalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsBase64Newline(in)) {
      j--;
      continue;
    }
    if (in != '=') return Base64Corrupt(si - 1);
    // Padding: only after two or three characters of a quantum.
    if (j < 2) return Base64Corrupt(si - 1);
    if (j == 2) {
      while (si < src.size() && IsBase64Newline(src[si]))
        si++;
      if (si == src.size()) return Base64Corrupt(src.size());
      if (src[si] != '=') return Base64Corrupt(si - 1);
      si++;
    }
    while (si < src.size() && IsBase64Newline(src[si]))
      si++;
    if (si < src.size()) err = Base64Corrupt(si);
    dlen = j;
    break;
  }
  std::uint32_t val = (std::uint32_t{dbuf[0]} << 18) | (std::uint32_t{dbuf[1]} << 12) |
                      (std::uint32_t{dbuf[2]} << 6) | dbuf[3];
  std::uint8_t bytes[3] = {static_cast<std::uint8_t>(val >> 16),
                           static_cast<std::uint8_t>(val >> 8), static_cast<std::uint8_t>(val)};
  out.insert(out.end(), bytes, bytes + (dlen - 1));
  return err;
}

}  // namespace

std::string Base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64Alphabet[v >> 18 & 0x3F];
    out += kBase64Alphabet[v >> 12 & 0x3F];
    out += kBase64Alphabet[v >> 6 & 0x3F];
    out += kBase64Alphabet[v & 0x3F];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kBase64Alphabet[v >> 18 & 0x3F];
    out += kBase64Alphabet[v >> 12 & 0x3F];
    out += rest == 2 ? kBase64Alphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::size_t si = 0;
  while (si < text.size()) {
    if (Error err = DecodeBase64Quantum(text, si, out)) return {{}, err};
  }
  return {std::move(out), nullptr};
}

}  // namespace ostrel
