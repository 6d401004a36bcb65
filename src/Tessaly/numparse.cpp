// The decimal parsers: one scan over the text that decides what is accepted and which error
// is given, and a correctly rounded conversion of what it accepted.
#include "Tessaly/numparse.h"

#include "Tessaly/pow5_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ostrel/format.h"

namespace tessaly {
namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

ostrel::Error StrconvError(std::string_view func, std::string_view s, std::string_view what) {
  return ostrel::Errorf("strconv.%s: parsing %s: %s", func, ostrel::Quote(s), what);
}

// The full integer parser: an optional sign and decimal digits within the signed range.
ostrel::Result<std::int64_t> FullParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, StrconvError("ParseInt", s, "invalid syntax")};
  std::uint64_t v = 0;
  bool range = false;
  for (char c : digits) {
    if (!IsDigit(c)) return {0, StrconvError("ParseInt", s, "invalid syntax")};
    if (v > (UINT64_MAX - 9) / 10) range = true;
    if (!range) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::uint64_t limit = neg ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  if (range || v > limit) {
    return {neg ? INT64_MIN : INT64_MAX, StrconvError("ParseInt", s, "value out of range")};
  }
  return {neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v), nullptr};
}

// The nearest double to a decimal text that the scan has accepted: an optional minus,
// digits, an optional point and digits, an optional exponent. Overflow gives an infinity,
// underflow a zero.
double ConvertDecimal(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // The sign of the decimal exponent tells overflow from underflow.
    std::size_t i = s.starts_with('-') ? 1 : 0;
    long mag = 0;
    bool seen = false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '.'); i++) {
      if (s[i] == '.') {
        seen = true;
      } else if (s[i] != '0' || mag != 0) {
        if (!seen) mag++;
      } else if (seen && mag == 0) {
        mag--;
      }
    }
    long exp = 0;
    if (i + 1 < s.size()) {
      std::from_chars(s.data() + i + 1 + (s[i + 1] == '+'), s.data() + s.size(), exp);
    }
    double huge = (mag + exp) > 0 ? HUGE_VAL : 0.0;
    return s.starts_with('-') ? -huge : huge;
  }
  return v;
}

// The full float parser: a decimal text with an optional sign, or an infinity or NaN word.
ostrel::Result<double> FullParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
    return {neg ? -kInf : kInf, nullptr};
  }
  if (EqualFoldAscii(body, "nan")) return {kNaN, nullptr};
  std::size_t i = 0, digits = 0;
  while (i < body.size() && IsDigit(body[i]))
    i++, digits++;
  if (i < body.size() && body[i] == '.') {
    i++;
    while (i < body.size() && IsDigit(body[i]))
      i++, digits++;
  }
  if (digits > 0 && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) j++;
    std::size_t start = j;
    while (j < body.size() && IsDigit(body[j]))
      j++;
    if (j > start) i = j;
  }
  if (digits == 0 || i != body.size()) {
    return {0, StrconvError("ParseFloat", s, "invalid syntax")};
  }
  double v = ConvertDecimal(body);
  return {neg ? -v : v, nullptr};
}

}  // namespace

namespace {

// What a scan found: a value, or which error the text earns.
enum class Scan : std::uint8_t { Ok, Empty, Syntax, Tail, Fraction, Mantissa, Exponent, Full };

struct IntScan {
  Scan status;
  std::int64_t value;
  std::size_t tail;    // where the unparsed tail begins
  ostrel::Error full;  // the full parser's error, for texts it decided
};

IntScan ScanInt64(std::string_view s, bool want_error) {
  if (s.empty()) return {Scan::Empty, 0, 0, nullptr};
  std::size_t i = 0;
  bool neg = s[0] == '-';
  if (neg) {
    i = 1;
    if (s.size() == 1) return {Scan::Syntax, 0, 0, nullptr};
  }
  std::size_t start = i;
  std::uint64_t v = 0;
  while (i < s.size() && IsDigit(s[i])) {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    i++;
    if (i > 18) {
      // Past 18 characters the full parser decides, range included.
      auto r = FullParseInt(s);
      if (!r.err) return {Scan::Ok, r.value, 0, nullptr};
      return {Scan::Full, 0, 0, want_error ? r.err : nullptr};
    }
  }
  if (i == start) return {Scan::Syntax, 0, 0, nullptr};
  if (i < s.size()) return {Scan::Tail, 0, i, nullptr};
  return {Scan::Ok, neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v), 0, nullptr};
}

struct FloatScan {
  Scan status;
  double value;
  std::size_t tail;
  ostrel::Error full;
};

FloatScan ScanFloat(std::string_view s) {
  if (s.empty()) return {Scan::Empty, 0, 0, nullptr};
  std::size_t i = 0;
  bool neg = s[0] == '-';
  if (neg) {
    i = 1;
    if (s.size() == 1) return {Scan::Syntax, 0, 0, nullptr};
  }
  std::size_t start = i;
  std::uint64_t mant = 0;
  while (i < s.size() && IsDigit(s[i])) {
    mant = mant * 10 + static_cast<std::uint64_t>(s[i] - '0');
    i++;
    if (i > 18) {
      // Past 18 characters the full parser decides; an overflow there is still a value.
      auto r = FullParseFloat(s);
      if (!r.err) return {Scan::Ok, r.value, 0, nullptr};
      return {Scan::Full, 0, 0, r.err};
    }
  }
  if (i == start) {
    std::string_view tail = s.substr(i);
    std::string_view word = tail.starts_with('+') ? tail.substr(1) : tail;
    if (EqualFoldAscii(word, "inf")) return {Scan::Ok, neg ? -kInf : kInf, 0, nullptr};
    if (EqualFoldAscii(word, "nan")) return {Scan::Ok, kNaN, 0, nullptr};
    return {Scan::Tail, 0, i, nullptr};
  }
  if (i == s.size()) {
    double v = static_cast<double>(mant);
    return {Scan::Ok, neg ? -v : v, 0, nullptr};
  }
  std::size_t digits = i - start;
  std::size_t frac = 0;
  if (s[i] == '.') {
    i++;
    if (i == s.size()) return {Scan::Fraction, 0, 0, nullptr};
    while (i < s.size() && IsDigit(s[i])) {
      mant = mant * 10 + static_cast<std::uint64_t>(s[i] - '0');
      i++;
      frac++;
    }
  }
  bool has_exp = false;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return {Scan::Syntax, 0, 0, nullptr};
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i == s.size() || !IsDigit(s[i])) return {Scan::Exponent, 0, 0, nullptr};
    while (i < s.size() && IsDigit(s[i]))
      i++;
    if (i < s.size()) return {Scan::Syntax, 0, 0, nullptr};
    has_exp = true;
  }
  if (digits + frac > 18) {
    auto r = FullParseFloat(s);
    if (!r.err) return {Scan::Ok, r.value, 0, nullptr};
    return {Scan::Mantissa, 0, 0, r.err};
  }
  // Exact operands give a correctly rounded quotient; anything else takes the full
  // conversion, which rounds correctly too.
  double v;
  if (!has_exp && mant <= (1ULL << 53)) {
    v = static_cast<double>(mant) / kPow10[frac];
  } else {
    v = ConvertDecimal(s.substr(neg ? 1 : 0));
  }
  return {Scan::Ok, neg ? -v : v, 0, nullptr};
}

}  // namespace

ostrel::Result<std::int64_t> ParseInt64(std::string_view s) {
  IntScan r = ScanInt64(s, true);
  switch (r.status) {
    case Scan::Ok:
      return {r.value, nullptr};
    case Scan::Empty:
      return {0, ostrel::NewError("cannot parse int64 from empty string")};
    case Scan::Tail:
      return {0, ostrel::Errorf("unparsed tail left after parsing int64 form %q: %q", s,
                                s.substr(r.tail))};
    case Scan::Full:
      return {0, r.full};
    default:
      return {0, ostrel::Errorf("cannot parse int64 from %q", s)};
  }
}

bool TryParseInt64(std::string_view s, std::int64_t& out) {
  IntScan r = ScanInt64(s, false);
  if (r.status != Scan::Ok) return false;
  out = r.value;
  return true;
}

std::int64_t StrToIntDef(std::string_view s, std::int64_t def) {
  std::int64_t v;
  return TryParseInt64(s, v) ? v : def;
}

ostrel::Result<double> ParseFloat(std::string_view s) {
  FloatScan r = ScanFloat(s);
  switch (r.status) {
    case Scan::Ok:
      return {r.value, nullptr};
    case Scan::Empty:
      return {0, ostrel::NewError("cannot parse float64 from empty string")};
    case Scan::Tail:
      return {0, ostrel::Errorf("unparsed tail left after parsing float64 from %q: %q", s,
                                s.substr(r.tail))};
    case Scan::Fraction:
      return {0, ostrel::Errorf("cannot parse fractional part in %q", s)};
    case Scan::Exponent:
      return {0, ostrel::Errorf("cannot parse exponent in %q", s)};
    case Scan::Full:
      return {0, r.full};
    case Scan::Mantissa:
      return {0, ostrel::Errorf("cannot parse mantissa in %q: %s", s, r.full->Error())};
    default:
      return {0, ostrel::Errorf("cannot parse float64 from %q", s)};
  }
}

bool TryParseFloat(std::string_view s, double& out) {
  FloatScan r = ScanFloat(s);
  if (r.status != Scan::Ok) return false;
  out = r.value;
  return true;
}

namespace {

constexpr std::uint64_t kPow10Int[] = {1ULL,
                                       10ULL,
                                       100ULL,
                                       1000ULL,
                                       10000ULL,
                                       100000ULL,
                                       1000000ULL,
                                       10000000ULL,
                                       100000000ULL,
                                       1000000000ULL,
                                       10000000000ULL,
                                       100000000000ULL,
                                       1000000000000ULL,
                                       10000000000000ULL,
                                       100000000000000ULL,
                                       1000000000000000ULL};

// Doubles from 1e-7 to 1e15 whose shortest form has at most 15 significant digits (most
// measured values): one scaling to 15 digits gives them, checked by reading them back. At
// that scale no other integer reads back as the same double, so the digits are the same
// as the general algorithm's. Answers false for the others.
bool PutFewDigits(char*& dst, double v) {
  double a = std::fabs(v);
  if (!(a >= 1e-7 && a < 1e15)) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  int e2 = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  int e10 = (e2 * 78913) >> 18;  // floor(e2 * log10(2)): floor(log10(a)) or one less
  int k = 14 - e10;
  if (k > 22) return false;
  double p = a * kPow10[k];
  if (p >= 1e15) {
    if (--k < 0) return false;
    p = a * kPow10[k];
  }
  auto m = static_cast<std::uint64_t>(p + 0.5);
  if (m >= kPow10Int[15] || static_cast<double>(m) / kPow10[k] != a) return false;
  // Trailing zeros go, eight, four, two and one at a time (at most 14 of them).
  if (k >= 8 && m % 100000000 == 0) m /= 100000000, k -= 8;
  if (k >= 4 && m % 10000 == 0) m /= 10000, k -= 4;
  if (k >= 2 && m % 100 == 0) m /= 100, k -= 2;
  if (k >= 1 && m % 10 == 0) m /= 10, k -= 1;
  // The digits of m with the point k digits from the right.
  char digits[24];
  int nd = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
  char* d = dst;
  if (v < 0) *d++ = '-';
  if (k == 0) {
    std::memcpy(d, digits, static_cast<std::size_t>(nd));
    d += nd;
  } else if (k >= nd) {
    *d++ = '0';
    *d++ = '.';
    std::memset(d, '0', static_cast<std::size_t>(k - nd));
    d += k - nd;
    std::memcpy(d, digits, static_cast<std::size_t>(nd));
    d += nd;
  } else {
    std::memcpy(d, digits, static_cast<std::size_t>(nd - k));
    d += nd - k;
    *d++ = '.';
    std::memcpy(d, digits + nd - k, static_cast<std::size_t>(k));
    d += k;
  }
  dst = d;
  return true;
}

}  // namespace

bool DecimalToDouble(std::uint64_t w, int q, double& out) {
  if (w == 0) {
    out = 0;
    return true;
  }
  if (q < detail::kPow5Min || q > detail::kPow5Max) return false;
  const std::uint64_t* pow5 = detail::kPow5[q - detail::kPow5Min];
  // The binary exponent of 10^q, rounded down, with the bias and the product's width.
  std::int64_t exponent = (((152170 + 65536) * static_cast<std::int64_t>(q)) >> 16) + 1024 + 63;
  int lz = __builtin_clzll(w);
  w <<= lz;
  unsigned __int128 product = static_cast<unsigned __int128>(w) * pow5[0];
  auto lower = static_cast<std::uint64_t>(product);
  auto upper = static_cast<std::uint64_t>(product >> 64);
  if ((upper & 0x1FF) == 0x1FF && lower + w < lower) {
    // The truncated power may be too small by enough to matter: its low half decides.
    unsigned __int128 second = static_cast<unsigned __int128>(w) * pow5[1];
    auto low = static_cast<std::uint64_t>(second);
    std::uint64_t middle = lower + static_cast<std::uint64_t>(second >> 64);
    if (middle < lower) upper++;
    if (middle + 1 == 0 && (upper & 0x1FF) == 0x1FF && low + w < low) return false;
    lower = middle;
  }
  std::uint64_t upperbit = upper >> 63;
  std::uint64_t mantissa = upper >> (upperbit + 9);
  lz += static_cast<int>(1 ^ upperbit);
  if (lower == 0 && (upper & 0x1FF) == 0 && (mantissa & 3) == 1) return false;  // a tie
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (std::uint64_t{1} << 53)) {
    mantissa = std::uint64_t{1} << 52;
    lz--;
  }
  mantissa &= ~(std::uint64_t{1} << 52);
  std::int64_t real_exponent = exponent - lz;
  if (real_exponent < 1 || real_exponent > 2046) return false;  // subnormal or infinite
  mantissa |= static_cast<std::uint64_t>(real_exponent) << 52;
  std::memcpy(&out, &mantissa, sizeof out);
  return true;
}

char* PutShortestFixed(char* d, double v) {
  if (PutFewDigits(d, v)) return d;
  if (std::isnan(v)) {
    std::memcpy(d, "NaN", 3);
    return d + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(d, v > 0 ? "+Inf" : "-Inf", 4);
    return d + 4;
  }
  if (std::fabs(v) < 9007199254740992.0) {
    return std::to_chars(d, d + kFixedFloatRoom, v, std::chars_format::fixed).ptr;
  }
  // From 2^53 on every double is an integer whose exact digits are longer than needed: the
  // shortest digits are written, then zeros up to the point.
  char sci[32];
  char* e = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') *d++ = *p++;
  const char* exp = std::find(p, static_cast<const char*>(e), 'e');
  int x = 0;
  std::from_chars(exp + 2, e, x);
  int written = 0;
  for (const char* q = p; q < exp; q++) {
    if (*q == '.') continue;
    *d++ = *q;
    written++;
  }
  for (; written <= x; written++)
    *d++ = '0';
  return d;
}

std::string ShortestFixed(double v) {
  char buf[kFixedFloatRoom];
  return std::string(buf, PutShortestFixed(buf, v));
}

double StrToFloatDef(std::string_view s, double def) {
  double v;
  return TryParseFloat(s, v) ? v : def;
}

}  // namespace tessaly
