// The JSON reader (the system's dialect: /Date(n)/ strings, nan and inf words) and the
// compact and indented JSON writers of the value tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumic/value.h"
#include "ostrel/error.h"

namespace lumic {

// How keys and String texts are written: 0 escaping only what JSON requires and keeping
// other bytes as they are, 1 with characters from U+0080 on as \u escapes, 2 (and any other
// value) with UTF-8 kept.
using JsonEscapeStyle = std::uint8_t;
inline constexpr JsonEscapeStyle kJsonEscapeRaw = 0;
inline constexpr JsonEscapeStyle kJsonEscapeAscii = 1;
inline constexpr JsonEscapeStyle kJsonEscapeUtf8 = 2;

// The kind of a fault of the reader.
enum class JsonErrType : std::uint8_t {
  ObjectEnd = 0,       // object not closed
  ArrayEnd = 1,        // array not closed
  KeyStart = 2,        // a pair does not begin with a quote
  KeyEnd = 3,          // a string with escapes is not closed
  StringStart = 4,     // (not raised)
  StringEnd = 5,       // (reported as KeyEnd)
  KeySeparator = 6,    // no colon after a key
  ValueSeparator = 7,  // no comma or closing bracket after a member
  Unknown = 8,
  TooDeep = 9,  // nested deeper than kMaxJsonDepth
};

// How deep the reader nests objects and arrays. JSON comes from peers (WebSocket messages,
// request bodies) as well as from files: no document of the system nests beyond a handful of
// levels, and a tighter bound than the tree's own keeps deep input from costing stack and
// from being blown up by the indented writer, whose indentation grows with the depth.
inline constexpr int kMaxJsonDepth = 128;

// The text of a fault kind.
std::string_view String(JsonErrType t);

// The reader's error: the fault, the rest of the input where it happened and an offset into
// that rest. Its text shows up to 32 bytes of the rest from the offset.
class ErrorParseJson : public ostrel::ErrorBase {
 public:
  ErrorParseJson(JsonErrType type, std::int64_t index, std::string_view rest);
  JsonErrType Type() const { return type_; }
  std::int64_t InvalidIndex() const { return index_; }
  // The rest of the input, kept up to the bytes the text shows.
  const std::string& ParseB() const { return rest_; }

 private:
  JsonErrType type_;
  std::int64_t index_;
  std::string rest_;
};

// Reads one JSON document. With pool the nodes come from a pooled value cache whose root is
// the result. Texts are views into one copy of the input that the cache keeps (share
// decides nothing more: the input itself is never referred to after the call).
ostrel::Result<ValueRef> NewValueFromJson(std::string_view data, bool pool, bool share);

// Appends the node as compact JSON.
std::string& Value2Json(const NuboValue* node, JsonEscapeStyle style, bool date_ms,
                        std::string& buf);
// Appends the node as indented JSON (CR LF, two spaces per level) at the depth.
std::string& formatValue(const NuboValue* node, JsonEscapeStyle style, bool date_ms,
                         std::string& buf, int depth);
std::string& Value2FormatJson(const NuboValue* node, JsonEscapeStyle style, bool date_ms,
                              std::string& buf);
// Appends the node as indented (Value2FormatJson) or compact JSON, unless its text would be
// longer than max_bytes: then it appends nothing and returns false. Writing stops soon after
// the bound is passed, so the text of a document that would be huge costs little to refuse.
bool Value2JsonWithin(const NuboValue* node, JsonEscapeStyle style, bool date_ms, bool indent,
                      std::size_t max_bytes, std::string& buf);

// Frees the writers' buffer of every thread that wrote no JSON since the previous call (a
// thread keeps its buffer, up to 8 MiB, for its next document). Part of ReleaseIdleMemory.
void ReleaseIdleWriteBuffers();

}  // namespace lumic
