// Bytes: an immutable view of bytes with optional shared ownership of the storage behind it.
// A delivery hands one received block to many subscribers without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class Bytes {
 public:
  Bytes() = default;

  // A new buffer holding a copy of the data.
  static Bytes Copy(std::span<const std::uint8_t> data);
  static Bytes Copy(std::string_view data) {
    return Copy({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  // Takes the vector over without copying.
  static Bytes Own(std::vector<std::uint8_t> data);
  static Bytes Own(std::string data);
  // A view of storage owned elsewhere, valid only while that storage is; see Detach().
  static Bytes Borrow(std::span<const std::uint8_t> data) {
    Bytes b;
    b.data_ = data.data();
    b.size_ = data.size();
    return b;
  }
  // A view that keeps `owner` alive.
  static Bytes Shared(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = data.data();
    b.size_ = data.size();
    return b;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

  // A sub-view sharing the same storage; offsets beyond the end are clamped.
  Bytes Slice(std::size_t off, std::size_t len = std::string_view::npos) const;
  // Whether the storage is kept alive by this value (false for borrowed views).
  bool owned() const { return owner_ != nullptr || size_ == 0; }
  // This value when it owns its storage, else an owning copy; for keeping a lent view.
  Bytes Detach() const { return owned() ? *this : Copy(span()); }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ostrel
