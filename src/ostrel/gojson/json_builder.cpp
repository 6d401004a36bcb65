// JSON forms of values and key-value pairs.
#include "ostrel/gojson/json_builder.h"

#include <cmath>

#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/strings.h"

namespace ostrel::gojson {
namespace {

std::string QuotedJSONText(std::string_view text) {
  std::string out = "\"";
  out += EscapeJsonStrSimple(text);
  out += '"';
  return out;
}

}  // namespace

std::string ToJSONValString(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::String:
      return QuotedJSONText(v.AsString());
    case Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Kind::Float32:
    case Kind::Float64:
      if (!std::isfinite(v.AsFloat())) return "null";
      return Sprintf("%f", v);
    case Kind::Time: {
      Time t = v.AsTime();
      return t.IsZero() ? "\"\"" : QuotedJSONText(t.Format("2006-01-02 15:04:05"));
    }
    case Kind::Object:
      if (auto s = v.As<Stringer>()) return QuotedJSONText(s->String());
      break;
    default:
      if (v.IsInteger()) return Sprintf("%d", v);
      break;
  }
  return QuotedJSONText(ToString(v));
}

namespace detail {

void AppendJSONPair(BytesBuilder& b, std::string_view key, const Value& value) {
  b.WriteByte('"');
  b.WriteString(EscapeJsonStrSimple(key));
  b.WriteString("\":");
  b.WriteString(ToJSONValString(value));
}

void AppendJSONValues(BytesBuilder& b, std::span<const Value> kv) {
  if (kv.size() % 2 != 0) throw Panic("kv Pairs 长度必须是双数");
  bool first = true;
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    if (kv[i].kind() != Kind::String) continue;
    if (!first) b.WriteByte(',');
    first = false;
    AppendJSONPair(b, kv[i].AsString(), kv[i + 1]);
  }
}

}  // namespace detail
}  // namespace ostrel::gojson
