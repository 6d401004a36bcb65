// The printf-style formatter: parses verbs, flags, width and precision and prints each
// argument kind, including the "%!verb(type=value)" error forms.
#include "ostrel/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ostrel/unicode.h"

namespace ostrel {
namespace {

constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

// The decimal digits and point position of a float, shortest or rounded.
struct Digits {
  char d[40];
  int nd = 0;  // number of digits
  int dp = 0;  // position of the decimal point relative to the first digit
};

void ShortestDigits(double v, int bits, Digits& out) {
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  out.nd = 0;
  while (p < end && *p != 'e') {
    if (*p >= '0' && *p <= '9') out.d[out.nd++] = *p;
    p++;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  while (out.nd > 1 && out.d[out.nd - 1] == '0')
    out.nd--;
  if (out.nd == 1 && out.d[0] == '0') {
    out.nd = 0;
    out.dp = 0;
    return;
  }
  out.dp = exp + 1;
}

void AppendE(std::string& out, const Digits& dg, int prec, char fmt) {
  out += dg.nd > 0 ? dg.d[0] : '0';
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++)
      out += i < dg.nd ? dg.d[i] : '0';
  }
  out += fmt;
  int exp = dg.nd == 0 ? 0 : dg.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Digits& dg, int prec) {
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; i++)
      out += i < dg.nd ? dg.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      int j = dg.dp + i - 1;
      out += (j >= 0 && j < dg.nd) ? dg.d[j] : '0';
    }
  }
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  bool neg = std::signbit(v);
  if (prec >= 0) {
    // Fixed precision: the C library rounds the same way, correctly.
    char spec[8] = {'%', '.', '*', fmt, 0};
    int n = std::snprintf(nullptr, 0, spec, prec, v);
    out.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(out.data(), out.size(), spec, prec, v);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  Digits dg;
  ShortestDigits(std::fabs(v), bits, dg);
  if (neg) out += '-';
  switch (fmt) {
    case 'e':
    case 'E':
      AppendE(out, dg, dg.nd > 1 ? dg.nd - 1 : 0, fmt);
      break;
    case 'f':
      AppendF(out, dg, dg.nd - dg.dp > 0 ? dg.nd - dg.dp : 0);
      break;
    default: {
      // The shortest %g: exponent form below 1e-4 and from 1e6 on.
      int exp = dg.nd == 0 ? 0 : dg.dp - 1;
      if (exp < -4 || exp >= 6) {
        AppendE(out, dg, dg.nd > 1 ? dg.nd - 1 : 0, fmt == 'G' ? 'E' : 'e');
      } else {
        AppendF(out, dg, dg.nd - dg.dp > 0 ? dg.nd - dg.dp : 0);
      }
      break;
    }
  }
  return out;
}

namespace {

void AppendRuneEscaped(std::string& out, char32_t r, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendUtf8(out, r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int s = (digits - 1) * 4; s >= 0; s -= 4)
    out += kHex[(r >> s) & 0xF];
}

std::string QuoteWith(std::string_view s, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      out += kHex[static_cast<unsigned char>(s[i]) >> 4];
      out += kHex[static_cast<unsigned char>(s[i]) & 0xF];
      i++;
      continue;
    }
    AppendRuneEscaped(out, r, quote);
    i += width;
  }
  out += quote;
  return out;
}

struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void Run(std::string_view format, std::span<const FmtArg> args);
  void PrintArg(const FmtArg& arg, char verb);
  void PrintValue(const Value& v, char verb);

  Flags f;

 private:
  void Padding(int n) {
    if (n <= 0) return;
    out_.append(static_cast<std::size_t>(n), f.zero && !f.minus ? '0' : ' ');
  }
  // Pads to the width, counted in characters.
  void Pad(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      out_ += s;
      return;
    }
    int width = f.wid - static_cast<int>(RuneCount(s));
    if (!f.minus) {
      Padding(width);
      out_ += s;
    } else {
      out_ += s;
      bool z = f.zero;
      f.zero = false;
      Padding(width);
      f.zero = z;
    }
  }
  void Integer(std::uint64_t u, int base, bool is_signed, const char* digits);
  void Float(double v, int bits, char verb, int prec);
  void String(std::string_view s, char verb, bool bytes);
  void BadVerb(char verb, const FmtArg* arg, const Value* v);
  void Pointer(const void* p, char verb, const FmtArg* arg);
  std::string_view Truncate(std::string_view s) const;

  std::string& out_;
};

std::string_view Printer::Truncate(std::string_view s) const {
  if (!f.prec_present) return s;
  int n = f.prec;
  std::size_t i = 0;
  while (i < s.size()) {
    if (n-- <= 0) return s.substr(0, i);
    i += DecodeRune(s.substr(i)).width;
  }
  return s;
}

void Printer::Integer(std::uint64_t u, int base, bool is_signed, const char* digits) {
  bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    if (prec == 0 && u == 0) {
      bool z = f.zero;
      f.zero = false;
      Padding(f.wid);
      f.zero = z;
      return;
    }
  } else if (f.zero && f.wid_present && !f.minus) {
    prec = f.wid;
    if (negative || f.plus || f.space) prec--;
  }
  char buf[160];
  int i = sizeof buf;
  do {
    buf[--i] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0 && i > 0);
  while (i > 4 && prec > static_cast<int>(sizeof buf) - i)
    buf[--i] = '0';
  if (f.sharp) {
    if (base == 2) {
      buf[--i] = 'b';
      buf[--i] = '0';
    } else if (base == 8 && buf[i] != '0') {
      buf[--i] = '0';
    } else if (base == 16) {
      buf[--i] = digits[16];
      buf[--i] = '0';
    }
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f.plus) {
    buf[--i] = '+';
  } else if (f.space) {
    buf[--i] = ' ';
  }
  bool z = f.zero;
  f.zero = false;
  Pad(std::string_view(buf + i, sizeof buf - static_cast<std::size_t>(i)));
  f.zero = z;
}

void Printer::Float(double v, int bits, char verb, int prec) {
  if (f.prec_present) prec = f.prec;
  std::string num = FormatFloat(v, verb, prec, bits);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    bool z = f.zero;
    f.zero = false;
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(num);
    f.zero = z;
    return;
  }
  if (f.plus || num[0] != '+') {
    if (f.zero && !f.minus && f.wid_present && f.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      Padding(f.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::String(std::string_view s, char verb, bool bytes) {
  switch (verb) {
    case 'v':
    case 's':
      Pad(Truncate(s));
      return;
    case 'q':
      Pad(QuoteWith(Truncate(s), '"'));
      return;
    case 'x':
    case 'X': {
      const char* digits = verb == 'x' ? kLower : kUpper;
      std::size_t len = s.size();
      if (f.prec_present && static_cast<std::size_t>(f.prec) < len) {
        len = static_cast<std::size_t>(f.prec);
      }
      std::string hex;
      for (std::size_t i = 0; i < len; i++) {
        if (f.space && i > 0) hex += ' ';
        if (f.sharp && (f.space || i == 0)) {
          hex += '0';
          hex += digits[16];
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
      }
      Pad(hex);
      return;
    }
    default:
      break;
  }
  if (bytes && verb == 'd') {
    out_ += '[';
    for (std::size_t i = 0; i < s.size(); i++) {
      if (i > 0) out_ += ' ';
      Integer(static_cast<unsigned char>(s[i]), 10, false, kLower);
    }
    out_ += ']';
    return;
  }
  FmtArg arg =
      bytes ? FmtArg(Bytes::Borrow({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}))
            : FmtArg(s);
  BadVerb(verb, &arg, nullptr);
}

void Printer::Pointer(const void* p, char verb, const FmtArg* arg) {
  if (verb != 'v' && verb != 'p' && verb != 'x' && verb != 'X' && verb != 'd') {
    BadVerb(verb, arg, nullptr);
    return;
  }
  if (verb == 'v' && p == nullptr) {
    Pad("<nil>");
    return;
  }
  auto u = reinterpret_cast<std::uintptr_t>(p);
  bool sharp = f.sharp;
  if (verb == 'v' || verb == 'p') f.sharp = true;
  Integer(u, verb == 'd' ? 10 : 16, false, verb == 'X' ? kUpper : kLower);
  f.sharp = sharp;
}

std::string TypeNameOf(const FmtArg& arg) {
  switch (arg.source()) {
    case FmtArg::Source::Text:
      return "string";
    case FmtArg::Source::BytesView:
      return "[]uint8";
    case FmtArg::Source::Pointer:
      return "unsafe.Pointer";
    default:
      return arg.value().TypeName();
  }
}

void Printer::BadVerb(char verb, const FmtArg* arg, const Value* v) {
  Flags saved = f;
  f = Flags{};
  out_ += "%!";
  out_ += verb;
  out_ += '(';
  if (arg != nullptr && !(arg->source() <= FmtArg::Source::Ref && arg->value().IsNull())) {
    out_ += TypeNameOf(*arg);
    out_ += '=';
    PrintArg(*arg, 'v');
  } else if (v != nullptr && !v->IsNull()) {
    out_ += v->TypeName();
    out_ += '=';
    PrintValue(*v, 'v');
  } else {
    out_ += "<nil>";
  }
  out_ += ')';
  f = saved;
}

void Printer::PrintArg(const FmtArg& arg, char verb) {
  switch (arg.source()) {
    case FmtArg::Source::Text:
      String(arg.text(), verb, false);
      return;
    case FmtArg::Source::BytesView:
      if (verb == 'v') {
        verb = 'd';
      }
      String(arg.text(), verb, true);
      return;
    case FmtArg::Source::Pointer:
      Pointer(arg.pointer(), verb, &arg);
      return;
    default:
      PrintValue(arg.value(), verb);
      return;
  }
}

void Printer::PrintValue(const Value& v, char verb) {
  if (verb == 'T') {
    Pad(v.IsNull() ? "<nil>" : v.TypeName());
    return;
  }
  switch (v.kind()) {
    case Kind::Null:
      if (verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb, nullptr, nullptr);
      }
      return;
    case Kind::Bool:
      if (verb == 'v' || verb == 't') {
        Pad(v.AsBool() ? "true" : "false");
      } else {
        BadVerb(verb, nullptr, &v);
      }
      return;
    case Kind::Float32:
    case Kind::Float64: {
      int bits = v.kind() == Kind::Float32 ? 32 : 64;
      switch (verb) {
        case 'v':
          Float(v.AsFloat(), bits, 'g', -1);
          return;
        case 'g':
        case 'G':
          Float(v.AsFloat(), bits, verb, -1);
          return;
        case 'f':
        case 'F':
          Float(v.AsFloat(), bits, 'f', 6);
          return;
        case 'e':
        case 'E':
          Float(v.AsFloat(), bits, verb, 6);
          return;
        default:
          BadVerb(verb, nullptr, &v);
          return;
      }
    }
    case Kind::String:
      String(v.AsString(), verb, false);
      return;
    case Kind::Bytes:
      String(v.AsBytes().view(), verb == 'v' ? 'd' : verb, true);
      return;
    case Kind::Time:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        String(v.AsTime().String(), verb, false);
      } else {
        BadVerb(verb, nullptr, &v);
      }
      return;
    case Kind::Duration:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        String(DurationString(v.AsDuration()), verb, false);
        return;
      }
      break;  // printed as its integer count
    case Kind::Error:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        String(v.AsError()->Error(), verb, false);
      } else {
        BadVerb(verb, nullptr, &v);
      }
      return;
    case Kind::List: {
      out_ += '[';
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out_ += ' ';
        first = false;
        PrintValue(item, verb);
      }
      out_ += ']';
      return;
    }
    case Kind::Object: {
      if (auto s = v.As<Stringer>();
          s && (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        String(s->String(), verb, false);
        return;
      }
      FmtArg arg(v);
      Pointer(v.AsObject().get(), verb, &arg);
      return;
    }
    default:
      break;
  }
  // Integers, and durations printed as numbers.
  bool is_signed = v.IsSigned() || v.kind() == Kind::Duration;
  std::uint64_t u = v.kind() == Kind::Duration ? static_cast<std::uint64_t>(v.AsDuration().count())
                    : is_signed                ? static_cast<std::uint64_t>(v.AsInt())
                                               : v.AsUint();
  switch (verb) {
    case 'v':
    case 'd':
      Integer(u, 10, is_signed, kLower);
      return;
    case 'b':
      Integer(u, 2, is_signed, kLower);
      return;
    case 'o':
    case 'O':
      Integer(u, 8, is_signed, kLower);
      return;
    case 'x':
      Integer(u, 16, is_signed, kLower);
      return;
    case 'X':
      Integer(u, 16, is_signed, kUpper);
      return;
    case 'c': {
      std::string s;
      AppendUtf8(s, u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u));
      Pad(s);
      return;
    }
    case 'q': {
      std::string s = "'";
      AppendRuneEscaped(s, u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u), '\'');
      s += '\'';
      Pad(s);
      return;
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
      Pad(buf);
      return;
    }
    default:
      BadVerb(verb, nullptr, &v);
      return;
  }
}

void Printer::Run(std::string_view format, std::span<const FmtArg> args) {
  std::size_t argn = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%')
      i++;
    if (i > lasti) out_.append(format, lasti, i - lasti);
    if (i >= end) break;
    i++;  // skip %
    f = Flags{};
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = true;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    auto read_num = [&](int& n) {
      bool any = false;
      n = 0;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        if (n < 1000000) n = n * 10 + (format[i] - '0');
        i++;
        any = true;
      }
      return any;
    };
    auto star = [&](int& n) {
      if (argn < args.size() && args[argn].source() <= FmtArg::Source::Ref &&
          args[argn].value().IsInteger()) {
        const Value& v = args[argn].value();
        n = static_cast<int>(v.IsSigned() ? v.AsInt() : static_cast<std::int64_t>(v.AsUint()));
        argn++;
        return true;
      }
      if (argn < args.size()) argn++;
      return false;
    };
    if (i < end && format[i] == '*') {
      i++;
      f.wid_present = star(f.wid);
      if (!f.wid_present) out_ += "%!(BADWIDTH)";
      if (f.wid < 0) {
        f.minus = true;
        f.wid = -f.wid;
      }
    } else {
      f.wid_present = read_num(f.wid);
    }
    if (i + 1 <= end && i < end && format[i] == '.') {
      i++;
      if (i < end && format[i] == '*') {
        i++;
        f.prec_present = star(f.prec);
        if (f.prec < 0) {
          f.prec = 0;
          f.prec_present = false;
        }
        if (!f.prec_present) out_ += "%!(BADPREC)";
      } else {
        read_num(f.prec);
        f.prec_present = true;
      }
    }
    if (f.minus) f.zero = false;
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    auto [verb32, width] = DecodeRune(format.substr(i));
    i += width;
    char verb = verb32 < 0x80 ? static_cast<char>(verb32) : '?';
    if (verb == '%') {
      out_ += '%';
      continue;
    }
    if (argn >= args.size()) {
      out_ += "%!";
      out_ += verb;
      out_ += "(MISSING)";
      continue;
    }
    // With %v the plus flag asks for field names, not for a sign.
    if (verb == 'v') f.plus = false;
    PrintArg(args[argn++], verb);
  }
  if (argn < args.size()) {
    f = Flags{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = argn; k < args.size(); k++) {
      if (k > argn) out_ += ", ";
      const FmtArg& a = args[k];
      if (a.source() <= FmtArg::Source::Ref && a.value().IsNull()) {
        out_ += "<nil>";
        continue;
      }
      out_ += TypeNameOf(a);
      out_ += '=';
      PrintArg(a, 'v');
    }
    out_ += ')';
  }
}

bool IsTextArg(const FmtArg& a) {
  return a.source() == FmtArg::Source::Text ||
         (a.source() <= FmtArg::Source::Ref && a.value().kind() == Kind::String);
}

}  // namespace

void AppendFormat(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  Printer p(out);
  p.Run(format, args);
}

std::string SprintList(std::span<const FmtArg> args) {
  std::string out;
  Printer p(out);
  for (std::size_t i = 0; i < args.size(); i++) {
    if (i > 0 && !IsTextArg(args[i]) && !IsTextArg(args[i - 1])) out += ' ';
    p.PrintArg(args[i], 'v');
  }
  return out;
}

std::string SprintlnList(std::span<const FmtArg> args) {
  std::string out;
  Printer p(out);
  for (std::size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    p.PrintArg(args[i], 'v');
  }
  out += '\n';
  return out;
}

std::string Quote(std::string_view s) {
  return QuoteWith(s, '"');
}

std::string ToString(const Value& v) {
  std::string out;
  Printer p(out);
  p.PrintValue(v, 'v');
  return out;
}

}  // namespace ostrel
