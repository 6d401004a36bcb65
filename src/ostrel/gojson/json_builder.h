// JSONBuilder: a BytesBuilder whose operations append JSON text, and ToJSONValString, the
// JSON form of one value. Keys and texts are escaped, so the output is always valid JSON.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/bytes_builder.h"
#include "ostrel/value.h"

namespace ostrel::gojson {

// null, a quoted escaped text, a decimal integer, a float as "%f" (null for NaN and the
// infinities), true or false, a date-time as "2006-01-02 15:04:05" ("" for the zero time),
// anything else as its default text form in quotes.
std::string ToJSONValString(const Value& v);

namespace detail {
void AppendJSONPair(BytesBuilder& b, std::string_view key, const Value& value);
void AppendJSONValues(BytesBuilder& b, std::span<const Value> kv);
}  // namespace detail

// The operations shared by the JSON builders of both packages; each returns the most
// derived builder so that calls chain.
template <class Derived>
class BasicJSONBuilder : public BytesBuilder {
 public:
  Derived& ObjectBegin() {
    WriteByte('{');
    return Self();
  }
  Derived& ObjectEnd() {
    WriteByte('}');
    return Self();
  }
  Derived& Spliter() {
    WriteByte(',');
    return Self();
  }
  // "key":value
  Derived& Add(std::string_view key, const Value& value) {
    detail::AppendJSONPair(*this, key, value);
    return Self();
  }
  // Key, value, key, value...: pairs whose key is a text, comma-separated; an odd count
  // panics.
  Derived& AddValues(std::span<const Value> kv) {
    detail::AppendJSONValues(*this, kv);
    return Self();
  }
  Derived& AddValues(const Args& kv) { return AddValues(std::span<const Value>(kv)); }
  template <class... A>
  Derived& AddValues(const A&... kv) {
    std::array<Value, sizeof...(A)> list{Value(kv)...};
    return AddValues(std::span<const Value>(list));
  }
  // {pairs}
  template <class... A>
  Derived& AddObject(const A&... kv) {
    ObjectBegin();
    AddValues(kv...);
    return ObjectEnd();
  }

 protected:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

class JSONBuilder final : public BasicJSONBuilder<JSONBuilder> {};

inline JSONBuilder NewJSONBuilder() {
  return JSONBuilder();
}

// The text of a new builder after AddObject(kv...).
template <class... A>
std::string BuildJSONString(const A&... kv) {
  JSONBuilder b;
  b.AddObject(kv...);
  return std::string(b.String());
}

}  // namespace ostrel::gojson
