// Request targets: parsing, escaping and lexical cleaning of URL paths, query parsing.
#include "goutils/gohttp/url.h"

#include "ostrel/strings.h"
#include "ostrel/unicode.h"
#include "ostrel/urlescape.h"

namespace goutils::gohttp {

namespace {

bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether raw is a valid escaped form of path (it decodes to it and escapes nothing that
// must be escaped).
bool ValidRawPath(std::string_view raw, std::string_view path) {
  auto [decoded, err] = PathUnescape(raw);
  if (err || decoded != path) return false;
  for (unsigned char c : raw) {
    if (c == '%' || KeepInPath(c)) continue;
    if (std::string_view("!'()*[]").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

}  // namespace

std::string Url::EscapedPath() const {
  if (!RawPath.empty() && ValidRawPath(RawPath, Path)) return RawPath;
  return EscapePath(Path);
}

std::string Url::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

Values Url::Query() const {
  return ParseQuery(RawQuery);
}

bool IsHttpsUrl(std::string_view url) {
  return ostrel::EqualFold(url.substr(0, 8), "https://");
}

ostrel::Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !ostrel::IsHexChar(s[i + 1]) || !ostrel::IsHexChar(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return {{}, std::make_shared<ostrel::EscapeError>(std::string(bad))};
    }
    out += static_cast<char>(ostrel::HexValue(s[i + 1]) * 16 + ostrel::HexValue(s[i + 2]));
    i += 2;
  }
  return {std::move(out), nullptr};
}

std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ostrel::Result<Url> ParseRequestTarget(std::string_view target) {
  Url u;
  if (target == "*") {
    u.Path = "*";
    return {std::move(u), nullptr};
  }
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t host = target.find("//") + 2;
    std::size_t slash = target.find_first_of("/?", host);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with("?")) {
      u.RawQuery = std::string(target.substr(1));
      u.Path = "/";
      return {std::move(u), nullptr};
    }
  }
  if (!target.starts_with("/")) return {{}, ostrel::NewError("invalid request URI")};
  std::size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  if (q != std::string_view::npos) u.RawQuery = std::string(target.substr(q + 1));
  auto [path, err] = PathUnescape(raw);
  if (err) return {{}, err};
  u.Path = std::move(path);
  if (EscapePath(u.Path) != raw) u.RawPath = std::string(raw);
  return {std::move(u), nullptr};
}

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto [k, v] = ostrel::Split2Str(pair, "=");
    auto key = ostrel::QueryUnescape(k);
    auto value = ostrel::QueryUnescape(v);
    if (key.err || value.err) continue;
    out[std::move(key.value)].push_back(std::move(value.value));
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool ContainsDotDot(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace goutils::gohttp
