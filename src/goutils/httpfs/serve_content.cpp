// Serving a file's content: Last-Modified, the preconditions of RFC 7232, the content type
// by extension or sniffing, and the byte ranges of RFC 7233 (one range, or a
// multipart/byteranges body).
#include <array>
#include <optional>
#include <vector>

#include "goutils/gohttp/sniff.h"
#include "goutils/httpfs/file_handler.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/random.h"
#include "ostrel/strings.h"

namespace goutils::httpfs {

namespace {

enum class Cond { None, True, False };

struct ByteRange {
  std::int64_t start;
  std::int64_t length;
  std::string ContentRange(std::int64_t size) const {
    return ostrel::Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
  }
};

const ostrel::Error& ErrNoOverlap() {
  static const ostrel::Error err = ostrel::NewError("invalid range: failed to overlap");
  return err;
}

const ostrel::Error& ErrInvalidRange() {
  static const ostrel::Error err = ostrel::NewError("invalid range");
  return err;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// (tag, rest), or an empty tag when none can be read.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOWS(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a tag list; `match` answers whether a tag matches. True for "*" or a match.
Cond ScanTagList(std::string_view list, const std::function<bool(std::string_view)>& match) {
  for (;;) {
    list = TrimOWS(list);
    if (list.empty()) return Cond::False;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::True;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return Cond::False;
    if (match(tag)) return Cond::True;
    list = rest;
  }
}

// The time of a date header, when the modification time is known and the date parses.
std::optional<ostrel::Time> HeaderTime(const Request& r, std::string_view key,
                                       const ostrel::Time& mod) {
  std::string v = r.header.Get(key);
  if (v.empty() || IsZeroModTime(mod)) return std::nullopt;
  auto [t, err] = gohttp::ParseHTTPTime(v);
  if (err) return std::nullopt;
  return t;
}

bool IsGetOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// True when the request was answered; else the Range header to use.
std::pair<bool, std::string> CheckPreconditions(ResponseWriter& w, Request& r,
                                                const ostrel::Time& mod) {
  std::string etag = w.Header().Get("Etag");
  Cond ch = Cond::None;
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    ch = ScanTagList(im, [&](std::string_view t) { return StrongMatch(t, etag); });
  } else if (auto t = HeaderTime(r, "If-Unmodified-Since", mod)) {
    ch = mod.Before(t->Add(ostrel::kSecond)) ? Cond::True : Cond::False;
  }
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return {true, ""};
  }
  if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
    if (ScanTagList(inm, [&](std::string_view t) { return WeakMatch(t, etag); }) == Cond::True) {
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return {true, ""};
    }
  } else if (IsGetOrHead(r)) {
    if (auto t = HeaderTime(r, "If-Modified-Since", mod);
        t && mod.Before(t->Add(ostrel::kSecond))) {
      WriteNotModified(w);
      return {true, ""};
    }
  }
  std::string range = r.header.Get("Range");
  if (!range.empty() && IsGetOrHead(r)) {
    if (std::string ir = r.header.Get("If-Range"); !ir.empty()) {
      bool match;
      if (auto [tag, rest] = ScanETag(ir); !tag.empty()) {
        match = StrongMatch(tag, etag);
      } else {
        auto [t, err] = gohttp::ParseHTTPTime(ir);
        match = !mod.IsZero() && !err && t.Unix() == mod.Unix();
      }
      if (!match) range.clear();
    }
  }
  return {false, range};
}

bool ParseDigits(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Ranges that start beyond the end are skipped; when nothing else remains the error is the
// no-overlap one.
ostrel::Result<std::vector<ByteRange>> ParseRange(std::string_view s, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return {ranges, nullptr};
  if (!s.starts_with("bytes=")) return {{}, ErrInvalidRange()};
  s.remove_prefix(6);
  bool no_overlap = false;
  for (;;) {
    std::size_t comma = s.find(',');
    std::string_view item = TrimOWS(s.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {{}, ErrInvalidRange()};
      std::string_view first = TrimOWS(item.substr(0, dash));
      std::string_view last = TrimOWS(item.substr(dash + 1));
      std::int64_t a = 0, b = 0;
      if (first.empty()) {
        if (!ParseDigits(last, b)) return {{}, ErrInvalidRange()};
        if (b > size) b = size;
        ranges.push_back({size - b, b});
      } else {
        if (!ParseDigits(first, a)) return {{}, ErrInvalidRange()};
        if (a >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({a, size - a});
        } else {
          if (!ParseDigits(last, b) || a > b) return {{}, ErrInvalidRange()};
          if (b >= size) b = size - 1;
          ranges.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return {{}, ErrNoOverlap()};
  return {ranges, nullptr};
}

std::string PartHeader(const std::string& boundary, bool first, const ByteRange& r,
                       const std::string& type, std::int64_t size) {
  return (first ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + r.ContentRange(size) +
         "\r\nContent-Type: " + type + "\r\n\r\n";
}

std::string Boundary() {
  std::array<std::uint8_t, 30> raw;
  // A boundary needs no secrecy: the clock-seeded generator serves when getrandom fails.
  if (ostrel::SecureRandom(raw)) {
    for (auto& b : raw)
      b = static_cast<std::uint8_t>(ostrel::RandInt63n(256));
  }
  return ostrel::BufToHexStr(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), 0, "");
}

// Copies length bytes from offset; false when the client went away or the file failed.
bool CopyRange(ResponseWriter& w, const File& f, std::int64_t offset, std::int64_t length) {
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::int64_t>(length, 64 * 1024)));
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, buf.size()));
    auto [n, err] = f.ReadAt(std::span(buf.data(), want), offset);
    if (err || n == 0) return false;
    if (w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), n)).err) return false;
    offset += static_cast<std::int64_t>(n);
    length -= static_cast<std::int64_t>(n);
  }
  return true;
}

}  // namespace

bool IsZeroModTime(const ostrel::Time& t) {
  return t.IsZero() || (t.Unix() == 0 && t.Nanosecond() == 0);
}

void ServeContent(ResponseWriter& w, Request& r, const std::string& name,
                  const ostrel::Time& mod_time, std::int64_t size, const File& content) {
  auto& h = w.Header();
  if (!IsZeroModTime(mod_time)) h.Set("Last-Modified", gohttp::FormatHTTPDate(mod_time));
  auto [done, range_header] = CheckPreconditions(w, r, mod_time);
  if (done) return;
  std::string type;
  if (const auto* types = h.Values("Content-Type")) {
    if (!types->empty()) type = types->front();
  } else {
    std::string base = ostrel::PathBase(name);
    std::size_t dot = base.rfind('.');
    if (dot != std::string::npos) type = gohttp::TypeByExtension(base.substr(dot));
    if (type.empty()) {
      std::array<std::uint8_t, 512> head;
      auto [n, err] = content.ReadAt(head, 0);
      if (err) return gohttp::Error(w, "seeker can't seek", 500);
      type = gohttp::DetectContentType(
          std::string_view(reinterpret_cast<const char*>(head.data()), n));
    }
    h.Set("Content-Type", type);
  }
  auto [ranges, err] = ParseRange(range_header, size);
  if (err) {
    if (err == ErrNoOverlap()) h.Set("Content-Range", ostrel::Sprintf("bytes */%d", size));
    return gohttp::Error(w, ostrel::ErrText(err), 416);
  }
  std::int64_t total = 0;
  for (const ByteRange& br : ranges)
    total += br.length;
  if (total > size) ranges.clear();

  int code = 200;
  std::int64_t send_size = size;
  std::string boundary;
  if (ranges.size() == 1) {
    send_size = ranges[0].length;
    code = 206;
    h.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    boundary = Boundary();
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      send_size +=
          static_cast<std::int64_t>(PartHeader(boundary, i == 0, ranges[i], type, size).size()) +
          ranges[i].length;
    }
    send_size += static_cast<std::int64_t>(("\r\n--" + boundary + "--\r\n").size());
    code = 206;
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  if (ranges.size() <= 1) {
    std::int64_t offset = ranges.empty() ? 0 : ranges[0].start;
    (void)CopyRange(w, content, offset, send_size);  // a short body is all that is left to do
    return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (w.Write(PartHeader(boundary, i == 0, ranges[i], type, size)).err) return;
    if (!CopyRange(w, content, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.Write("\r\n--" + boundary + "--\r\n");  // the client may have gone; nothing to add
}

}  // namespace goutils::httpfs
