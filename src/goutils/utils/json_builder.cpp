// AddEscapeStr of this package's JSON builder: the key escaped as every key is, the text
// with EscapeJsonStr.
#include "goutils/utils/json_builder.h"

#include "goutils/utils/escape.h"
#include "ostrel/strings.h"

namespace goutils::utils {

JSONBuilder& JSONBuilder::AddEscapeStr(std::string_view key, std::string_view text) {
  WriteByte('"');
  WriteString(ostrel::EscapeJsonStrSimple(key));
  WriteString("\":\"");
  WriteString(EscapeJsonStr(text));
  WriteByte('"');
  return *this;
}

}  // namespace goutils::utils
