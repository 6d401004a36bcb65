// Masked head texts.
#include "plg/plgnet/head_text.h"

#include "ostrel/mask.h"
#include "ostrel/unicode.h"

namespace plg::plgnet {

bool IsCredentialHeader(std::string_view name) {
  return ostrel::EqualFold(name, "Authorization") || ostrel::EqualFold(name, "Cookie") ||
         ostrel::EqualFold(name, "Proxy-Authorization");
}

std::string MaskedHeaderText(const goutils::gohttp::Header& header, std::string_view line_end) {
  std::string out;
  for (const auto& [name, values] : header.Fields()) {
    out += name;
    out += ":[";
    if (IsCredentialHeader(name)) {
      out += ostrel::kMaskedSecret;
    } else {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        out += values[i];
      }
    }
    out += ']';
    out += line_end;
  }
  return out;
}

}  // namespace plg::plgnet
