// ByteView: a read-only view of any contiguous bytes (texts, byte spans, Bytes, byte vectors),
// so byte-taking operations need one signature instead of one per container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bytes.h"

namespace ostrel {

class ByteView {
 public:
  constexpr ByteView() = default;
  ByteView(std::string_view s)
      : data_(reinterpret_cast<const std::uint8_t*>(s.data())), size_(s.size()) {}
  ByteView(const char* s) : ByteView(std::string_view(s ? s : "")) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
  template <std::size_t N>
  ByteView(std::span<const std::uint8_t, N> b) : data_(b.data()), size_(b.size()) {}
  template <std::size_t N>
  ByteView(std::span<std::uint8_t, N> b) : data_(b.data()), size_(b.size()) {}
  ByteView(const std::vector<std::uint8_t>& b) : data_(b.data()), size_(b.size()) {}
  ByteView(const Bytes& b) : data_(b.data()), size_(b.size()) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ostrel
