// ClientSate and CloseReason: the flag word of a TCP connection's engine and the recorded
// reason of its close, shared by the client and server sides.
#pragma once

#include <cstdint>
#include <string_view>

namespace sp::natstcpclient {

// A 16-bit flag word; its owner guards it with its own lock.
class ClientSate {
 public:
  void Set(std::uint16_t bits) { v_ = static_cast<std::uint16_t>(v_ | bits); }
  void Clear(std::uint16_t bits) { v_ = static_cast<std::uint16_t>(v_ & ~bits); }
  // Whether any of the bits is set.
  bool IsSet(std::uint16_t bits) const { return (v_ & bits) != 0; }
  // Sets the bits and answers true when none of them was set; else changes nothing.
  bool SetIfNotSet(std::uint16_t bits) {
    if (IsSet(bits)) return false;
    Set(bits);
    return true;
  }
  void Reset() { v_ = 0; }

 private:
  std::uint16_t v_ = 0;
};

// The bits the engines use.
inline constexpr std::uint16_t kStateClosing = 2;
inline constexpr std::uint16_t kStateFlushing = 4;

enum class CloseReason : int {
  kNone = 0,
  kClosed = 1,
  kParseError = 2,
  kReadError = 3,
  kWriteError = 4,
  kWriteTimeout = 5,
  kSlowConsumer = 6,
  kAuthError = 7,
  kRecvTimeout = 8,
  kRequestClose = 9,
};

// The text of codes 0 to 9 ("" for 0 and for any other code).
std::string_view CloseReasonText(CloseReason reason);

}  // namespace sp::natstcpclient
