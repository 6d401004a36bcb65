// The reply bound of a Redis connection: a small reader of the protocol's framing (type
// bytes, lines, declared lengths and counts) that skips the bytes of bulk strings.
#include "sp/redis/reply_bound.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "ostrel/format.h"

namespace sp::redis::detail {
namespace {

bool IsHeader(char type) {
  return type == '$' || type == '*';
}

ostrel::Error ProtocolError(std::string_view what) {
  return ostrel::NewError(ostrel::Sprintf("redis: protocol error, %s", what));
}

}  // namespace

ostrel::Error ReplyBound::Spend(std::uint64_t n) {
  cost_ += n;
  if (cost_ <= limit_) return nullptr;
  return ostrel::NewError(ostrel::Sprintf("redis: reply over %d bytes", limit_));
}

void ReplyBound::ItemDone() {
  --pending_;
  part_ = Part::kType;
}

ostrel::Error ReplyBound::EndLine() {
  if (!IsHeader(type_)) {
    ItemDone();
    return nullptr;
  }
  // head_ holds the line with its "\r\n".
  const std::string_view text(head_, head_len_ - 2);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < -1)
    return ProtocolError(ostrel::Sprintf("bad length %q", text));
  const std::uint64_t count = n < 0 ? 0 : static_cast<std::uint64_t>(n);
  const std::uint64_t most = type_ == '$' ? limit_ : limit_ / kElementCost;
  if (count > most) {
    return ostrel::NewError(
        ostrel::Sprintf("redis: reply over %d bytes: %c%d declared", limit_, type_, n));
  }
  if (type_ == '*') {
    ItemDone();
    pending_ += count;
    return Spend(count * kElementCost);
  }
  if (n < 0) {
    ItemDone();
    return nullptr;
  }
  bulk_left_ = count + 2;
  part_ = Part::kBulk;
  return Spend(bulk_left_);
}

ostrel::Error ReplyBound::Feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (part_) {
      case Part::kType: {
        type_ = bytes[i++];
        if (std::string_view("+-:$*").find(type_) == std::string_view::npos)
          return ProtocolError(ostrel::Sprintf("got %q as reply type byte", std::string(1, type_)));
        if (pending_ == 0) {
          pending_ = 1;
          cost_ = 0;
          if (ostrel::Error err = Spend(kElementCost)) return err;
        }
        part_ = Part::kLine;
        cr_ = false;
        head_len_ = 0;
        if (ostrel::Error err = Spend(1)) return err;
        break;
      }
      case Part::kLine: {
        // A line ends at "\r\n"; a lone "\n" belongs to it.
        const std::size_t begin = i;
        bool ended = false;
        while (i < bytes.size() && !ended) {
          const char c = bytes[i++];
          ended = c == '\n' && cr_;
          cr_ = c == '\r';
          if (!IsHeader(type_)) continue;
          if (head_len_ == sizeof head_) return ProtocolError("length line too long");
          head_[head_len_++] = c;
        }
        if (ostrel::Error err = Spend(i - begin)) return err;
        if (ended) {
          if (ostrel::Error err = EndLine()) return err;
        }
        break;
      }
      case Part::kBulk: {
        const std::uint64_t take = std::min<std::uint64_t>(bulk_left_, bytes.size() - i);
        i += take;
        bulk_left_ -= take;
        if (bulk_left_ == 0) ItemDone();
        break;
      }
    }
  }
  return nullptr;
}

}  // namespace sp::redis::detail
