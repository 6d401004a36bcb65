// Level texts, call-site texts and the record layout of FormatLogRecord.
#include "goutils/utils/log_record.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace goutils::utils {
namespace {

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
    out += SanitizeLogFileText(text);
  } else {
    out += text;
  }
}

}  // namespace

std::string LogLevelText(LogLevel level) {
  if (level >= 0 && level < static_cast<LogLevel>(kLogLevelTexts.size())) {
    return std::string(kLogLevelTexts[static_cast<std::size_t>(level)]);
  }
  return fmt::format("LV{}", level);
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

std::string SanitizeLogFileText(std::string_view text) {
  std::string out(text);
  bool leading = true;
  for (char& c : out) {
    if (leading && c != '.') leading = false;
    if (leading || c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return out;
}

void AppendLogRecord(std::string& out, std::string_view format, const LogRecord& rec,
                     bool for_file_name) {
  std::optional<ostrel::CivilTime> civil;
  auto when = [&]() -> const ostrel::CivilTime& {
    if (!civil) civil = rec.Created.Civil();
    return *civil;
  };
  auto it = std::back_inserter(out);
  std::size_t pct = format.find('%');
  out += format.substr(0, pct);
  while (pct != std::string_view::npos) {
    std::size_t next = format.find('%', pct + 1);
    std::string_view piece = format.substr(
        pct + 1, next == std::string_view::npos ? std::string_view::npos : next - pct - 1);
    pct = next;
    if (piece.empty()) continue;
    switch (piece[0]) {
      case 'D':
        fmt::format_to(it, "{:04d}-{:02d}-{:02d}", when().year, when().month, when().day);
        break;
      case 'E':
        fmt::format_to(it, "{:04d}{:02d}{:02d}", when().year, when().month, when().day);
        break;
      case 'd':
        fmt::format_to(it, "{:02d}-{:02d}-{:02d}", when().year % 100, when().month, when().day);
        break;
      case 'e':
        fmt::format_to(it, "{:02d}{:02d}{:02d}", when().year % 100, when().month, when().day);
        break;
      case 'T':
        fmt::format_to(it, "{:02d}:{:02d}:{:02d} ", when().hour, when().minute, when().second);
        AppendLogPiece(out, when().abbrev, for_file_name);
        break;
      case 't':
        fmt::format_to(it, "{:02d}:{:02d}", when().hour, when().minute);
        break;
      case 'L':
        out += LogLevelText(rec.Level);
        break;
      case 'M':
        AppendLogPiece(out, rec.Msg, for_file_name);
        break;
      case 'P':
        AppendLogPiece(out, rec.Typestr, for_file_name);
        break;
      case 'S':
        AppendLogPiece(out, rec.Source(), for_file_name);
        break;
      case 's': {
        std::string source = rec.Source();
        std::size_t slash = source.rfind('/');
        AppendLogPiece(out, std::string_view(source).substr(slash + 1), for_file_name);
        break;
      }
      default:
        break;
    }
    out += piece.substr(1);
  }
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
