// ReplyBound: follows the replies arriving on one Redis connection, byte block by byte block,
// and judges each against the largest reply the connection takes before the client library
// buffers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ostrel/error.h"

namespace sp::redis::detail {

class ReplyBound {
 public:
  // What a reply costs beside its bytes, per element (a string, an integer, a nil or a
  // nested array of an array, the reply itself): the record and the pointer to it that the
  // client library makes. So a reply of many tiny elements cannot pass the bound by far.
  static constexpr std::uint64_t kElementCost = 64;

  explicit ReplyBound(std::size_t limit) : limit_(limit) {}

  // Takes the next bytes received, in order. An error once the reply under way is over the
  // limit: a declared length ("$N") or element count ("*N") that passes it before its bytes
  // come, or bytes and elements that pass it as they arrive (a status line that never ends
  // included); or once the bytes cannot be a reply. Nothing is to be fed after an error.
  [[nodiscard]] ostrel::Error Feed(std::string_view bytes);

 private:
  enum class Part : std::uint8_t { kType, kLine, kBulk };

  // Adds to the reply's cost; an error past the limit.
  ostrel::Error Spend(std::uint64_t n);
  // A whole line (without "\r\n") of the item of type `type_`.
  ostrel::Error EndLine();
  // One item of the reply is complete.
  void ItemDone();

  const std::uint64_t limit_;
  Part part_ = Part::kType;
  char type_ = 0;
  bool cr_ = false;     // the last byte of the line so far was '\r'
  char head_[24] = {};  // the length of a "$" or "*" line
  std::size_t head_len_ = 0;
  std::uint64_t bulk_left_ = 0;  // bytes of a bulk string, and its "\r\n", still to come
  std::uint64_t pending_ = 0;    // items of the reply under way still to come; 0 between
  std::uint64_t cost_ = 0;       // of the reply under way
};

}  // namespace sp::redis::detail
