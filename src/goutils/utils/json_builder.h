// The JSON text builder of this package: the base library's builder with AddEscapeStr,
// which escapes its text for JSON with EscapeJsonStr.
#pragma once

#include <string_view>

#include "ostrel/gojson/json_builder.h"

namespace goutils::utils {

using ostrel::gojson::ToJSONValString;

class JSONBuilder final : public ostrel::gojson::BasicJSONBuilder<JSONBuilder> {
 public:
  // "key":"text", the text escaped by EscapeJsonStr.
  JSONBuilder& AddEscapeStr(std::string_view key, std::string_view text);
};

inline JSONBuilder NewJSONBuilder() {
  return JSONBuilder();
}

}  // namespace goutils::utils
