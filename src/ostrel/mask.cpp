// Masking of secrets in texts, connection strings and URL-form connection keys.
#include "ostrel/mask.h"

#include <array>
#include <utility>

#include "ostrel/strings.h"
#include "ostrel/unicode.h"
#include "ostrel/urlescape.h"

namespace ostrel {
namespace {

// Whole words of a name that mark a secret.
constexpr std::array<std::string_view, 13> kSecretWords = {
    "pass",  "passwd", "password",   "passphrase",  "pwd",  "secret",       "secrets",
    "token", "tokens", "credential", "credentials", "auth", "authorization"};
// Parts long enough to mark a secret anywhere in a name ("dbpassword", "accesstoken").
constexpr std::array<std::string_view, 6> kSecretParts = {"password", "passwd",     "passphrase",
                                                          "secret",   "credential", "token"};
// Words that make the key after them a secret one ("api-key", "signKey", "privatekey"); any
// other key ("redis-key", "sortKey") is a name or a place, not a secret.
constexpr std::array<std::string_view, 5> kSecretKeyKinds = {"api", "private", "priv", "sign",
                                                             "signing"};

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters of a setting name in free text.
bool IsNameChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.';
}

// Where a bare value ends.
bool EndsBareValue(char c) {
  switch (c) {
    case '&':
    case ';':
    case ',':
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '}':
    case ']':
    case ')':
    case '<':
    case '>':
    case '\\':
      return true;
    default:
      return false;
  }
}

// Where user information ends on its left.
bool StartsUserInfo(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case ',':
    case ';':
    case '&':
    case '=':
    case '/':
    case '\\':
    case '@':
      return true;
    default:
      return false;
  }
}

// The span [from, at) of the password in a URL or connection string: after the first ":"
// of the user information, or all of it when it has no ":".
std::optional<std::pair<std::size_t, std::size_t>> UserInfoSpan(std::string_view value) {
  std::size_t start = value.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = value.find('/', start);
  if (end == std::string_view::npos) end = value.size();
  const std::size_t at = value.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = value.substr(start, at - start).find(':');
  const std::size_t from = colon == std::string_view::npos ? start : start + colon + 1;
  if (from == at) return std::nullopt;
  return std::pair{from, at};
}

// The end of a value that starts at `i` with a quote (`"`, `\"` or `'`): the index of its
// closing quote, else the end of the text. `open` is the length of the opening quote.
std::size_t QuotedValueEnd(std::string_view text, std::size_t i, std::size_t open) {
  if (open == 2) {
    std::size_t close = text.find("\\\"", i + 2);
    return close == std::string_view::npos ? text.size() : close;
  }
  const char quote = text[i];
  for (std::size_t j = i + 1; j < text.size(); j++) {
    if (text[j] == '\\' && quote == '"') {
      j++;
    } else if (text[j] == quote) {
      return j;
    }
  }
  return text.size();
}

std::size_t SkipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    i++;
  return i;
}

// Length of a quote at i: 2 for `\"`, 1 for `"` or `'`, else 0.
std::size_t QuoteLen(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  if (text[i] == '"' || text[i] == '\'') return 1;
  if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') return 2;
  return 0;
}

// Masks the values of secret names (pass=x, "pass": "x", \"pass\":\"x\", pass: x).
std::string MaskNamedValues(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!IsNameChar(text[i]) || (i > 0 && IsNameChar(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t name_end = i;
    while (name_end < text.size() && IsNameChar(text[name_end]))
      name_end++;
    const std::string_view name = text.substr(i, name_end - i);
    out.append(name);
    i = name_end;
    if (!IsSecretName(name)) continue;
    std::size_t j = i + QuoteLen(text, i);
    j = SkipBlanks(text, j);
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    if (text[j] == '=' && j + 1 < text.size() && text[j + 1] == '=') continue;  // a comparison
    j = SkipBlanks(text, j + 1);
    const std::size_t open = QuoteLen(text, j);
    std::size_t value_start = j + open;
    std::size_t value_end;
    if (open > 0) {
      value_end = QuotedValueEnd(text, j, open);
    } else {
      value_end = value_start;
      while (value_end < text.size() && !EndsBareValue(text[value_end]))
        value_end++;
      const std::string_view bare = text.substr(value_start, value_end - value_start);
      if (bare.empty() || bare == "null" || bare.front() == '{' || bare.front() == '[') continue;
    }
    if (value_end == value_start) continue;
    out.append(text.substr(i, value_start - i));
    out.append(kMaskedSecret);
    i = value_end;
  }
  return out;
}

// Masks the password of each user information ("scheme://user:pw@", "scheme://pw@",
// "user:pw@host") in free text.
std::string MaskUserInfos(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t start = at;
    while (start > done && !StartsUserInfo(text[start - 1]))
      start--;
    const bool after_scheme = start >= 3 && text.substr(start - 3, 3) == "://";
    const std::size_t colon = text.substr(start, at - start).find(':');
    std::size_t from;
    if (colon != std::string_view::npos) {
      if (colon == 0) continue;  // no user name: a time or an address, not user information
      from = start + colon + 1;
    } else if (after_scheme) {
      from = start;
    } else {
      continue;
    }
    // A password may hold "@": the user information ends at the last one of the token.
    for (std::size_t next = at + 1; next < text.size() && text[next] != '@';) {
      if (StartsUserInfo(text[next])) break;
      if (++next < text.size() && text[next] == '@') at = next;
    }
    if (from >= at || text.substr(from, at - from) == kMaskedSecret) continue;
    out.append(text.substr(done, from - done));
    out.append(kMaskedSecret);
    done = at;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  const std::string lower = ToLower(name);
  for (std::string_view part : kSecretParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  auto is_upper = [&](std::size_t k) { return name[k] >= 'A' && name[k] <= 'Z'; };
  auto is_lower = [&](std::size_t k) { return name[k] >= 'a' && name[k] <= 'z'; };
  auto in = [](std::string_view word, const auto& list) {
    for (std::string_view w : list) {
      if (word == w) return true;
    }
    return false;
  };
  auto is_key = [](std::string_view word) { return word == "key" || word == "keys"; };
  // Words end at characters other than letters and digits, where a capital follows a small
  // letter ("apiKey") and before the last capital of a run that a small letter follows
  // ("MQTTPass").
  std::string_view previous;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && !IsAsciiAlnum(name[i]))
      i++;
    std::size_t end = i;
    while (end < name.size() && IsAsciiAlnum(name[end])) {
      end++;
      if (end < name.size() && is_upper(end) &&
          (is_lower(end - 1) || (is_upper(end - 1) && end + 1 < name.size() && is_lower(end + 1))))
        break;
    }
    const std::string_view word = std::string_view(lower).substr(i, end - i);
    if (in(word, kSecretWords)) return true;
    if (is_key(word) && in(previous, kSecretKeyKinds)) return true;
    for (std::string_view kind : kSecretKeyKinds) {
      if (word.starts_with(kind) && is_key(word.substr(kind.size()))) return true;
    }
    previous = word;
    i = end;
  }
  return false;
}

std::string MaskSecrets(std::string_view text) {
  if (text.find_first_of("=:@") == std::string_view::npos) return std::string(text);
  return MaskUserInfos(MaskNamedValues(text));
}

std::optional<std::string> MaskUserInfo(std::string_view value) {
  auto span = UserInfoSpan(value);
  if (!span) return std::nullopt;
  std::string out(value.substr(0, span->first));
  out.append(kMaskedSecret).append(value.substr(span->second));
  return out;
}

std::string MaskConnKeyPasswords(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t amp = key.find('&', pos);
    const std::string_view piece =
        key.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto [name, value] = Split2Str(piece, "=");
    auto [plainName, nameErr] = QueryUnescape(name);
    auto [plainValue, valueErr] = QueryUnescape(value);
    std::optional<std::string> masked;
    if (!nameErr && !valueErr && !value.empty()) {
      if (IsSecretName(plainName)) {
        masked = std::string(kMaskedSecret);
      } else if (auto span = UserInfoSpan(plainValue)) {
        masked = QueryEscape(std::string_view(plainValue).substr(0, span->first)) +
                 std::string(kMaskedSecret) +
                 QueryEscape(std::string_view(plainValue).substr(span->second));
      }
    }
    if (masked) {
      out.append(name).append("=").append(*masked);
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    pos = amp + 1;
  }
  return out;
}

}  // namespace ostrel
