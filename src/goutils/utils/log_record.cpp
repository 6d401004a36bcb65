// Level texts, call-site texts and the record layout of FormatLogRecord.
#include "goutils/utils/log_record.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

namespace goutils::utils {
namespace {

// The verbs that insert a text; any other letter after "%" prints nothing.
constexpr char kInsertingVerbs[] = "DEdeTtLMPSs";
constexpr std::array<std::string_view, 8> kLogLevelTexts = {"LV0",  "LV1",  "DEBG", "TRAC",
                                                            "INFO", "WARN", "EROR", "LogLV7"};

std::atomic<std::uint64_t> g_log_filter_epoch{1};

bool IsLogIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether "operator" starts a token at i.
bool IsOperatorWordAt(std::string_view s, std::size_t i) {
  constexpr std::string_view kWord = "operator";
  if (s.substr(i, kWord.size()) != kWord) return false;
  if (i > 0 && IsLogIdentChar(s[i - 1])) return false;
  std::size_t end = i + kWord.size();
  return end == s.size() || !IsLogIdentChar(s[end]);
}

// The end of an operator's name that starts with "operator" at i: "operator()",
// "operator<<", "operator bool", "operator new[]".
std::size_t SkipOperatorName(std::string_view s, std::size_t i) {
  std::size_t j = i + 8;
  if (s.substr(j, 2) == "()") return j + 2;
  if (j < s.size() && s[j] == ' ') {  // conversions, new and delete: up to the parameters
    while (j < s.size() && s[j] != '(')
      j++;
    return j;
  }
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,[]";
  while (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos)
    j++;
  return j;
}

// The position after the bracket that closes the one at open.
std::size_t SkipFunctionParams(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); i++) {
    if (s[i] == '(') depth++;
    if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return s.size();
}

// The folder of a source file as a package path: the part after the last "src/" element.
std::string_view LogSourceFolder(std::string_view file) {
  std::size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = file.substr(0, slash);
  if (dir.starts_with("src/")) dir.remove_prefix(4);
  std::size_t src = dir.rfind("/src/");
  if (src != std::string_view::npos) dir.remove_prefix(src + 5);
  if (dir == "src") return {};
  return dir;
}

void AppendLogPiece(std::string& out, std::string_view text, bool for_file_name) {
  if (for_file_name) {
    out += EscapeLogFileText(text);
  } else {
    AppendLogLineText(out, text);
  }
}

// Whether a byte of a text inserted into a file name must be escaped.
bool LogFileByteNeedsEscape(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '%' || c == '/' || c == '\\';
}

// v zero-padded to `width` digits, as "%0*d" prints it.
void AppendLogDigits(std::string& out, std::int64_t v, int width) {
  const std::int64_t limit = width == 2 ? 100 : width == 4 ? 10000 : 0;
  if (v < 0 || v >= limit) {
    fmt::format_to(std::back_inserter(out), "{:0{}d}", v, width);
    return;
  }
  char buf[4];
  for (int i = width - 1; i >= 0; i--) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// The civil time of the record: records come in runs of the same second, and the zone's
// rules for an instant never change, so each thread keeps the last one it worked out.
const ostrel::CivilTime& LogCivilTime(const ostrel::Time& t) {
  struct LastCivil {
    std::int64_t sec = 0;
    const ostrel::Location* loc = nullptr;
    ostrel::CivilTime civil{};
  };
  thread_local LastCivil last;
  if (last.loc != t.Loc() || last.sec != t.Unix()) {
    last.civil = t.Civil();
    last.sec = t.Unix();
    last.loc = t.Loc();
  }
  return last.civil;
}

// The record's Source() text, kept per thread for the call sites seen lately: the literals of
// a call site never move, so their addresses and the line name it.
const std::string& LogSourceText(const LogRecord& rec) {
  struct SourceEntry {
    const char* file = nullptr;
    const char* function = nullptr;
    std::uint_least32_t line = 0;
    std::string text;
  };
  thread_local std::array<SourceEntry, 64> cache;
  const std::source_location& w = rec.Where;
  const std::size_t slot =
      (reinterpret_cast<std::uintptr_t>(w.function_name()) / 8 + w.line()) % cache.size();
  SourceEntry& e = cache[slot];
  if (e.file != w.file_name() || e.function != w.function_name() || e.line != w.line() ||
      e.file == nullptr) {
    e.text = rec.Source();
    e.file = w.file_name();
    e.function = w.function_name();
    e.line = w.line();
  }
  return e.text;
}

}  // namespace

void AppendLogLineText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (NEL among them) in UTF-8
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string LogLevelText(LogLevel level) {
  if (level >= 0 && level < static_cast<LogLevel>(kLogLevelTexts.size())) {
    return std::string(kLogLevelTexts[static_cast<std::size_t>(level)]);
  }
  return fmt::format("LV{}", level);
}

LogRecordRef DroppedRecordsNotice(std::int64_t dropped, std::string_view type,
                                  ostrel::Time created) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = kLogWarn;
  rec->Created = created;
  rec->Typestr = type;
  rec->Msg = fmt::format("{} records dropped", dropped);
  return rec;
}

std::string QualifiedFunctionName(std::string_view s) {
  if (s.ends_with(']')) {
    std::size_t with = s.rfind(" [with ");
    if (with != std::string_view::npos) s = s.substr(0, with);
  }
  std::size_t start = 0;
  int angle = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (IsOperatorWordAt(s, i)) {
      i = SkipOperatorName(s, i) - 1;
      continue;
    }
    char c = s[i];
    if (c == '<') {
      angle++;
    } else if (c == '>') {
      angle--;
    } else if (angle == 0 && c == ' ') {
      start = i + 1;  // what came before was the return type or "static"
    } else if (angle == 0 && c == '(') {
      std::string name(s.substr(start, i - start));
      // A lambda or local class: "f()::<lambda(int)>" keeps its own part.
      std::size_t after = SkipFunctionParams(s, i);
      if (s.substr(after, 2) == "::") name += s.substr(after);
      return name;
    }
  }
  return std::string(s.substr(start));
}

std::string LogRecord::Source() const {
  if (Where.line() == 0) return {};
  std::string out;
  std::string_view folder = LogSourceFolder(Where.file_name());
  if (!folder.empty()) {
    out += folder;
    out += '/';
  }
  out += QualifiedFunctionName(Where.function_name());
  out += ':';
  out += std::to_string(Where.line());
  return out;
}

std::string EscapeLogFileText(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  bool leading = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (leading && c != '.') leading = false;
    if (leading || LogFileByteNeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

LogRecordLayout::LogRecordLayout(std::string_view format) {
  std::size_t pct = format.find('%');
  pieces_.push_back({0, std::string(format.substr(0, pct))});
  while (pct != std::string_view::npos) {
    std::size_t next = format.find('%', pct + 1);
    std::string_view piece = format.substr(
        pct + 1, next == std::string_view::npos ? std::string_view::npos : next - pct - 1);
    pct = next;
    if (piece.empty()) continue;
    pieces_.push_back({piece[0], std::string(piece.substr(1))});
    if (std::string_view(kInsertingVerbs).find(piece[0]) != std::string_view::npos) {
      per_record_ = true;
    }
  }
}

std::string LogRecordLayout::Pattern(std::string_view any) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (piece.verb != 0 &&
        std::string_view(kInsertingVerbs).find(piece.verb) != std::string_view::npos) {
      out += any;
    }
    out += piece.text;
  }
  return out;
}

void LogRecordLayout::Append(std::string& out, const LogRecord& rec, bool for_file_name) const {
  auto when = [&]() -> const ostrel::CivilTime& { return LogCivilTime(rec.Created); };
  for (const Piece& piece : pieces_) {
    switch (piece.verb) {
      case 'D':
      case 'E':
      case 'd':
      case 'e': {
        const ostrel::CivilTime& c = when();
        const bool dashes = piece.verb == 'D' || piece.verb == 'd';
        if (piece.verb == 'D' || piece.verb == 'E') {
          AppendLogDigits(out, c.year, 4);
        } else {
          AppendLogDigits(out, c.year % 100, 2);
        }
        if (dashes) out += '-';
        AppendLogDigits(out, c.month, 2);
        if (dashes) out += '-';
        AppendLogDigits(out, c.day, 2);
        break;
      }
      case 'T':
      case 't': {
        const ostrel::CivilTime& c = when();
        AppendLogDigits(out, c.hour, 2);
        out += ':';
        AppendLogDigits(out, c.minute, 2);
        if (piece.verb == 'T') {
          out += ':';
          AppendLogDigits(out, c.second, 2);
          out += ' ';
          AppendLogPiece(out, c.abbrev, for_file_name);
        }
        break;
      }
      case 'L':
        if (rec.Level >= 0 && rec.Level < static_cast<LogLevel>(kLogLevelTexts.size())) {
          out += kLogLevelTexts[static_cast<std::size_t>(rec.Level)];
        } else {
          out += LogLevelText(rec.Level);
        }
        break;
      case 'M':
        AppendLogPiece(out, rec.Msg, for_file_name);
        break;
      case 'P':
        AppendLogPiece(out, rec.Typestr, for_file_name);
        break;
      case 'S':
        AppendLogPiece(out, LogSourceText(rec), for_file_name);
        break;
      case 's': {
        std::string_view source = LogSourceText(rec);
        AppendLogPiece(out, source.substr(source.rfind('/') + 1), for_file_name);
        break;
      }
      default:
        break;
    }
    out += piece.text;
  }
}

void AppendLogRecord(std::string& out, std::string_view format, const LogRecord& rec,
                     bool for_file_name) {
  LogRecordLayout(format).Append(out, rec, for_file_name);
}

std::string FormatLogRecord(std::string_view format, const LogRecordRef& rec) {
  std::string out;
  if (format.empty() || !rec) return out;
  out.reserve(64);
  AppendLogRecord(out, format, *rec);
  return out;
}

std::uint64_t LogFilterEpoch() {
  return g_log_filter_epoch.load(std::memory_order_acquire);
}

void NoteLogFilterChange() {
  g_log_filter_epoch.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace goutils::utils
