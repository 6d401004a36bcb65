// Content-type detection by the WHATWG MIME sniffing rules and the table of media types by
// file-name extension.
#include "goutils/gohttp/sniff.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace goutils::gohttp {

namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWhitespaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminatingByte(unsigned char c) {
  return c == ' ' || c == '>';
}

std::string_view SkipWhitespace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && IsWhitespaceByte(static_cast<unsigned char>(d[i])))
    ++i;
  return d.substr(i);
}

// An HTML tag opening: case-insensitive, followed by a blank or ">".
bool MatchHtml(std::string_view d, std::string_view sig) {
  d = SkipWhitespace(d);
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    if (s >= 'A' && s <= 'Z') b &= 0xDF;
    if (b != s) return false;
  }
  return IsTagTerminatingByte(static_cast<unsigned char>(d[sig.size()]));
}

bool MatchMasked(std::string_view d, std::string_view mask, std::string_view pat, bool skip_ws) {
  if (skip_ws) d = SkipWhitespace(d);
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool MatchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t box = (static_cast<unsigned char>(d[0]) << 24) |
                      (static_cast<unsigned char>(d[1]) << 16) |
                      (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the version number
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

using namespace std::string_view_literals;

struct ExactSig {
  std::string_view sig;
  const char* type;
};

struct MaskedSig {
  std::string_view mask;
  std::string_view pat;
  bool skip_ws;
  const char* type;
};

constexpr std::string_view kHtmlSigs[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

const MaskedSig kMaskedSigs[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     false, "image/webp"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false,
     "audio/aiff"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
     "audio/wave"},
};

const ExactSig kExactSigs[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
    {".snd"sv, "audio/basic"},
    {"ID3"sv, "audio/mpeg"},
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

class MimeTable {
 public:
  MimeTable() {
    const std::pair<const char*, const char*> builtin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    LoadSystemFile("/etc/mime.types");
    for (const auto& [ext, type] : builtin)
      types_[ext] = type;
  }

  std::string Find(std::string_view ext) const {
    auto it = types_.find(std::string(ext));
    if (it != types_.end()) return it->second;
    std::string lower(ext);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    it = types_.find(lower);
    return it == types_.end() ? std::string() : it->second;
  }

 private:
  void LoadSystemFile(const char* file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string type;
      if (!(fields >> type) || type.starts_with("#")) continue;
      if (type.starts_with("text/")) type += "; charset=utf-8";
      std::string ext;
      while (fields >> ext) {
        if (ext.starts_with("#")) break;
        types_.emplace("." + ext, type);
      }
    }
  }

  std::unordered_map<std::string, std::string> types_;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view sig : kHtmlSigs) {
    if (MatchHtml(data, sig)) return "text/html; charset=utf-8";
  }
  for (const MaskedSig& s : kMaskedSigs) {
    if (MatchMasked(data, s.mask, s.pat, s.skip_ws)) return s.type;
  }
  for (const ExactSig& s : kExactSigs) {
    if (data.starts_with(s.sig)) return s.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string TypeByExtension(std::string_view ext) {
  static const MimeTable* table = new MimeTable();
  return table->Find(ext);
}

}  // namespace goutils::gohttp
