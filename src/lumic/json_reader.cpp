// The JSON reader. Nodes are drawn from a cache whose storage takes the texts (short ones are
// held in the nodes) and the lists, each made once with exactly its entries when its
// container closes; nesting is bounded by kMaxJsonDepth.
#include <emmintrin.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "Tessaly/datetime.h"
#include "Tessaly/numparse.h"
#include "lumic/json.h"
#include "ostrel/format.h"
#include "ostrel/hex_digit.h"

namespace lumic {
namespace {

constexpr std::string_view kErrTypeTexts[] = {"缺少对象的结束返回符}",
                                              "缺少数组结构的结束返回符]",
                                              "缺少键值开始的\"",
                                              "缺少键值结束的\"",
                                              "缺少字符串开始\"",
                                              "缺少字符串结束\"",
                                              "缺少键值分隔符：",
                                              "缺少值分隔符,",
                                              "未知的错误",
                                              "嵌套超过128层"};
static_assert(kMaxJsonDepth == 128, "the text of TooDeep names the bound");

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

inline bool IsDigit(char c) {
  return static_cast<unsigned>(c - '0') < 10;
}

// Four hexadecimal digits at p, or -1 with bad the position of the first byte that is none.
inline int Hex4At(const char* p, int& bad) {
  int v = 0;
  for (int k = 0; k < 4; k++) {
    int h = ostrel::HexDigitValue(p[k]);
    if (h < 0) {
      bad = k;
      return -1;
    }
    v = v * 16 + h;
  }
  return v;
}

char* PutUtf8(char* w, char32_t r) {
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  if (r < 0x80) {
    *w++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *w++ = static_cast<char>(0xC0 | (r >> 6));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (r >> 12));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (r >> 18));
    *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return w;
}

bool EqualFold3(const char* p, const char* word) {
  for (int k = 0; k < 3; k++) {
    char c = p[k] >= 'A' && p[k] <= 'Z' ? static_cast<char>(p[k] + 32) : p[k];
    if (c != word[k]) return false;
  }
  return true;
}

// The first byte from s on that ends the plain part of a string (the quote, the backslash
// or a control byte), or end.
inline const char* StringStop(const char* s, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (end - s >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // Bytes below 0x20 (as unsigned): the minimum of x and 0x1F equals x.
    __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)), ctl);
    int m = _mm_movemask_epi8(hit);
    if (m != 0) return s + __builtin_ctz(static_cast<unsigned>(m));
    s += 16;
  }
  while (s < end && *s != '"' && *s != '\\' && static_cast<unsigned char>(*s) >= 0x20)
    s++;
  return s;
}

const ostrel::Error& InvalidJson() {
  static const ostrel::Error err = ostrel::NewError("无效的Json");
  return err;
}

const ostrel::Error& InvalidJsonFormat() {
  static const ostrel::Error err = ostrel::NewError("无效的Json格式");
  return err;
}

// White space skipped, and the offset the errors carry: one less than the blanks skipped,
// 0 when none were skipped or nothing follows them.
struct Skipped {
  const char* p;
  std::int64_t off;
};

// The stacks on which the entries of open containers gather, kept by the thread.
struct ReaderStacks {
  std::vector<strkv> pairs;
  std::vector<NuboValue*> elems;
  bool busy = false;
};
thread_local ReaderStacks tl_stacks;

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether the eight bytes of v are all decimal digits, and their value.
inline bool Is8Digits(std::uint64_t v) {
  return (((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
          0x3333333333333333);
}

inline std::uint32_t Parse8Digits(std::uint64_t v) {
  constexpr std::uint64_t kMask = 0x000000FF000000FF;
  constexpr std::uint64_t kMul1 = 0x000F424000000064;  // 100 + (1000000 << 32)
  constexpr std::uint64_t kMul2 = 0x0000271000000001;  // 1 + (10000 << 32)
  v -= 0x3030303030303030;
  v = (v * 10) + (v >> 8);
  v = (((v & kMask) * kMul1) + (((v >> 16) & kMask) * kMul2)) >> 32;
  return static_cast<std::uint32_t>(v);
}

// The end of the run of digits at q.
inline const char* SkipDigits(const char* q, const char* end) {
  while (end - q >= 8) {
    std::uint64_t v;
    std::memcpy(&v, q, 8);
    if (!Is8Digits(v)) break;
    q += 8;
  }
  while (q < end && IsDigit(*q))
    q++;
  return q;
}

// acc followed by the digits of [q, e); at most 19 digits in all.
inline std::uint64_t DigitsValue(const char* q, const char* e, std::uint64_t acc) {
  while (e - q >= 8) {
    std::uint64_t v;
    std::memcpy(&v, q, 8);
    acc = acc * 100000000 + Parse8Digits(v);
    q += 8;
  }
  while (q < e)
    acc = acc * 10 + static_cast<unsigned>(*q++ - '0');
  return acc;
}

// A number read in one pass: a plain integer of up to 18 characters, or a double of valid
// JSON syntax; anything else is left to the general rules (kind Other).
struct ScannedNumber {
  enum Kind : std::uint8_t { Int, Double, Other } kind;
  const char* end;
  std::int64_t i;
  double d;
};

ScannedNumber ScanNumber(const char* p, const char* end) {
  ScannedNumber r{ScannedNumber::Other, p, 0, 0};
  bool neg = p < end && *p == '-';
  const char* first = p + neg;
  const char* int_end = SkipDigits(first, end);
  if (int_end == first) return r;
  const char* q = int_end;
  if (q == end || !IsNumberByte(*q)) {
    if (q - p > 18) return r;
    auto v = static_cast<std::int64_t>(DigitsValue(first, q, 0));
    r.kind = ScannedNumber::Int;
    r.end = q;
    r.i = neg ? -v : v;
    return r;
  }
  const char* frac = q;
  const char* frac_end = q;
  if (*q == '.') {
    frac = q + 1;
    frac_end = SkipDigits(frac, end);
    if (frac_end == frac) return r;
    q = frac_end;
  }
  int exp10 = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    q++;
    bool eneg = false;
    if (q < end && (*q == '+' || *q == '-')) eneg = *q++ == '-';
    if (q == end || !IsDigit(*q)) return r;
    int e = 0;
    while (q < end && IsDigit(*q)) {
      if (e < 100000) e = e * 10 + (*q - '0');
      q++;
    }
    exp10 = eneg ? -e : e;
  }
  if (q < end && IsNumberByte(*q)) return r;  // "1.2.3", "1e5e", "1+": the general rules
  // The significant digits: those of both parts after any leading zeros.
  const char* lead = first;
  while (lead < int_end && *lead == '0')
    lead++;
  const char* frac_lead = frac;
  if (lead == int_end) {
    while (frac_lead < frac_end && *frac_lead == '0')
      frac_lead++;
  }
  std::ptrdiff_t sig = (int_end - lead) + (frac_end - frac_lead);
  exp10 -= static_cast<int>(frac_end - frac);
  double v;
  bool exact = false;
  if (sig <= 19) {
    std::uint64_t mant = DigitsValue(frac_lead, frac_end, DigitsValue(lead, int_end, 0));
    if (mant <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
      // Exact operands: one correctly rounded operation.
      v = static_cast<double>(mant);
      v = exp10 < 0 ? v / kExactPow10[-exp10] : v * kExactPow10[exp10];
      exact = true;
    } else {
      exact = tessaly::DecimalToDouble(mant, exp10, v);
    }
  }
  if (!exact) {
    auto [ptr, ec] = std::from_chars(first, q, v);
    if (ec != std::errc() || ptr != q) return r;  // out of range: the general rules
  }
  r.kind = ScannedNumber::Double;
  r.end = q;
  r.d = neg ? -v : v;
  return r;
}

class JsonReader {
 public:
  // Nodes are drawn from cache, texts and lists go to its storage. target, when set, is
  // the node read in place; heap_target says its lists and texts are its own (it does not
  // live in cache).
  JsonReader(const char* data, std::size_t n, ValueCache* cache, NuboValue* target,
             bool heap_target)
      : buf_(data),
        end_(data + n),
        cache_(cache),
        target_(target),
        heap_target_(heap_target),
        stacks_(tl_stacks.busy ? own_stacks_.emplace_back() : tl_stacks) {
    stacks_.busy = true;
    stacks_.pairs.clear();
    stacks_.elems.clear();
  }
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  ~JsonReader() {
    stacks_.busy = false;
    // Stacks grown by a very wide document do not stay that large.
    if (stacks_.pairs.capacity() > 65536) std::vector<strkv>().swap(stacks_.pairs);
    if (stacks_.elems.capacity() > 65536) std::vector<NuboValue*>().swap(stacks_.elems);
  }

  const ostrel::Error& err() const { return err_; }

  Skipped skipWB(const char* p) const {
    if (p < end_ && !IsBlank(*p)) return {p, 0};
    const char* q = p;
    while (q < end_ && IsBlank(*q))
      q++;
    std::int64_t n = q - p;
    return {q, (n == 0 || q == end_) ? 0 : n - 1};
  }

  std::nullptr_t Fail(JsonErrType type, const char* rest, std::int64_t index) {
    std::string_view in(rest, static_cast<std::size_t>(end_ - rest));
    err_ = std::make_shared<const ErrorParseJson>(type, index, in);
    return nullptr;
  }
  std::nullptr_t Fail(const ostrel::Error& err) {
    err_ = err;
    return nullptr;
  }
  const char* end() const { return end_; }

  // One value at p; out receives the node.
  const char* parseJsonValue(const char* p, NuboValue*& out) {
    if (p == end_) return Fail(JsonErrType::ObjectEnd, end_, 0);
    switch (*p) {
      case '"':
        return parseJsonStringValue(p + 1, nullptr, out);
      case '[':
        return parseJsonArray(p, nullptr, out);
      case '{':
        return parseJsonObj(p, nullptr, out);
      case 't':
        if (Word(p, "true")) return (out = SharedValue(ValueType::True), p + 4);
        return Fail(InvalidJson());
      case 'f':
        if (Word(p, "false")) return (out = SharedValue(ValueType::False), p + 5);
        return Fail(InvalidJson());
      case 'n':
        if (Word(p, "null")) return (out = SharedValue(ValueType::Null), p + 4);
        if (Word(p, "nan")) return (out = SharedValue(ValueType::NaN), p + 3);
        return Fail(InvalidJson());
      default:
        return parseJsonNum(p, nullptr, out);
    }
  }

  // One value at p read into the target node itself.
  const char* parseJson2Value(const char* p) {
    NuboValue* node = target_;
    NuboValue* out = nullptr;
    switch (*p) {
      case '"':
        return parseJsonStringValue(p + 1, node, out);
      case '[':
        if (node->Type() != ValueType::Array) node->Reset(ValueType::Array);
        return parseJsonArray(p, node, out);
      case '{':
        if (node->Type() != ValueType::Object) node->Reset(ValueType::Object);
        return parseJsonObj(p, node, out);
      case 't':
        if (Word(p, "true")) return (node->Reset(ValueType::True), p + 4);
        return Fail(InvalidJsonFormat());
      case 'f':
        if (Word(p, "false")) return (node->Reset(ValueType::False), p + 5);
        return Fail(InvalidJsonFormat());
      case 'n':
        if (Word(p, "null")) return (node->Reset(ValueType::Null), p + 4);
        if (Word(p, "nan")) return (node->Reset(ValueType::NaN), p + 3);
        return Fail(InvalidJsonFormat());
      default:
        return parseJsonNum(p, node, out);
    }
  }

 private:
  bool Word(const char* p, std::string_view w) const {
    return static_cast<std::size_t>(end_ - p) >= w.size() &&
           std::memcmp(p, w.data(), w.size()) == 0;
  }

  NuboValue* Make(ValueType kind) { return cache_->Draw(kind); }

  NuboValue* Into(NuboValue* node, ValueType kind) {
    if (node->Type() != kind) node->Reset(kind);
    return node;
  }

  // A text read at [p, p + n), in the input or given back: stored in the node (short texts
  // are held in it) or kept in the cache's storage.
  void PutText(NuboValue* n, const char* p, std::size_t size, bool in_input) {
    if (n == target_ && heap_target_) {
      n->PutTextCopy({p, size});
      return;
    }
    if (size <= 12) {
      if (in_input && end_ - p >= 16) {
        n->PutShortText16(p, size);
      } else {
        n->PutTextCopy({p, size});
      }
      return;
    }
    auto* copy = static_cast<char*>(cache_->Alloc(size, 1));
    std::memcpy(copy, p, size);
    n->PutTextView({copy, size});
  }

  // A string body after its opening quote: text receives it (in the input, or unescaped in
  // the cache's storage when it holds escapes; given back when not kept).
  const char* parseJsonString(const char* body, std::string_view& text, bool& in_cache) {
    const char* s = StringStop(body, end_);
    if (s == end_) return Fail(JsonErrType::KeyStart, body, 0);
    if (*s == '"') {
      text = std::string_view(body, static_cast<std::size_t>(s - body));
      in_cache = false;
      return s + 1;
    }
    if (*s == '\\') return parseJsonStringSlow(body, s, text, in_cache);
    return Fail(JsonErrType::Unknown, body, s - body);
  }

  // A string with escapes, from its first byte; esc is its first backslash. Undone into the
  // cache's storage: room that grows while the string goes on, the rest given back at its
  // end. The room always holds 32 bytes more than what is written, for the copying loop.
  const char* parseJsonStringSlow(const char* body, const char* esc, std::string_view& text,
                                  bool& in_cache) {
    std::size_t room = std::max(std::min<std::size_t>(static_cast<std::size_t>(end_ - body), 1024),
                                static_cast<std::size_t>(esc - body)) +
                       32;
    auto* start = static_cast<char*>(cache_->Alloc(room, 1));
    char* limit = start + room;
    std::memcpy(start, body, static_cast<std::size_t>(esc - body));
    char* w = start + (esc - body);
    const char* r = esc;
    auto ensure_room = [&] {
      if (limit - w >= 32) return;
      std::size_t used = static_cast<std::size_t>(w - start);
      std::size_t bigger = 2 * static_cast<std::size_t>(limit - start);
      auto* moved = static_cast<char*>(cache_->Alloc(bigger, 1));
      std::memcpy(moved, start, used);
      start = moved;
      w = moved + used;
      limit = moved + bigger;
    };
    while (r < end_) {
      // Bytes up to the next quote or backslash are copied as they are, control bytes too,
      // sixteen at a time.
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i slash = _mm_set1_epi8('\\');
      for (;;) {
        if (end_ - r < 16) {
          while (r < end_ && *r != '"' && *r != '\\') {
            ensure_room();
            *w++ = *r++;
          }
          break;
        }
        ensure_room();
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)));
        if (m != 0) {
          int k = __builtin_ctz(static_cast<unsigned>(m));
          r += k;
          w += k;
          break;
        }
        r += 16;
        w += 16;
      }
      if (r == end_) break;
      if (*r == '"') {
        text = std::string_view(start, static_cast<std::size_t>(w - start));
        cache_->Shrink(w);
        in_cache = true;
        return r + 1;
      }
      if (r + 1 == end_) return Fail(JsonErrType::KeyEnd, body, r - body);
      ensure_room();
      switch (r[1]) {
        case '"':
        case '/':
        case '\\':
          *w++ = r[1];
          break;
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u': {
          const char* u = r + 1;
          if (end_ - u - 1 < 5) return Fail(JsonErrType::Unknown, body, u - body);
          int bad = 0;
          int hex = Hex4At(u + 1, bad);
          if (hex < 0) return Fail(JsonErrType::Unknown, body, u + bad - body);
          auto cp = static_cast<char32_t>(hex);
          r = u + 5;
          // A high surrogate and a low one written after it are one character.
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - r >= 7 && r[0] == '\\' && r[1] == 'u') {
            int low = Hex4At(r + 2, bad);
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
              r += 6;
            }
          }
          w = PutUtf8(w, cp);
          continue;
        }
        default:
          return Fail(JsonErrType::Unknown, body, r - body);
      }
      r += 2;
    }
    return Fail(JsonErrType::KeyEnd, end_, 0);
  }

  // Gives back the storage of a text that was undone in the cache's storage but is not kept.
  void GiveBack(std::string_view text, bool in_cache) {
    if (in_cache) cache_->Shrink(const_cast<char*>(text.data()));
  }

  const char* parseJsonStringValue(const char* body, NuboValue* into, NuboValue*& out) {
    std::string_view text;
    bool in_cache;
    const char* rest = parseJsonString(body, text, in_cache);
    if (rest == nullptr) return nullptr;
    if (text.size() >= 5 && (text[0] == 'D' || text[0] == '/')) {
      auto [t, err] = tessaly::ParserJsonTime(text);
      if (!err) {
        GiveBack(text, in_cache);
        out = into ? Into(into, ValueType::DateTime) : Make(ValueType::DateTime);
        out->SetTime(t);
        return rest;
      }
    }
    out = into ? Into(into, ValueType::String) : Make(ValueType::String);
    if (in_cache && !(out == target_ && heap_target_) && text.size() > 12) {
      out->PutTextView(text);  // already in the cache's storage
    } else {
      GiveBack(text, in_cache);
      PutText(out, text.data(), text.size(), !in_cache);
    }
    return rest;
  }

  // A key: inline when short, else kept in the cache's storage.
  const char* parseKey(const char* body, KeyText& key) {
    std::string_view text;
    bool in_cache;
    const char* rest = parseJsonString(body, text, in_cache);
    if (rest == nullptr) return nullptr;
    if (text.size() <= 15) {
      GiveBack(text, in_cache);
      key = !in_cache && end_ - text.data() >= 16 ? KeyText::Inline16(text.data(), text.size())
                                                  : KeyText::View(text);
    } else if (in_cache) {
      key = KeyText::View(text);
    } else {
      auto* copy = static_cast<char*>(cache_->Alloc(text.size(), 1));
      std::memcpy(copy, text.data(), text.size());
      key = KeyText::View({copy, text.size()});
    }
    return rest;
  }

  NuboValue* NumberNode(NuboValue* into, ValueType kind) {
    return into ? Into(into, kind) : Make(kind);
  }

  // A plain integer beyond 18 characters: signed when it fits, else unsigned, else the
  // nearest double. Answers false for malformed tokens.
  bool LongInteger(std::string_view t, NuboValue* into, NuboValue*& out) {
    std::size_t i = t[0] == '-';
    if (i == t.size()) return false;
    for (std::size_t k = i; k < t.size(); k++) {
      if (!IsDigit(t[k])) return false;
    }
    std::int64_t v;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
      out = NumberNode(into, ValueType::Int);
      out->PutInt(v);
      return true;
    }
    std::uint64_t u;
    auto ru = std::from_chars(t.data(), t.data() + t.size(), u);
    if (i == 0 && ru.ec == std::errc() && ru.ptr == t.data() + t.size()) {
      out = NumberNode(into, ValueType::Int);
      out->PutUnsigned(u);
      return true;
    }
    out = NumberNode(into, ValueType::Double);
    out->PutDouble(tessaly::StrToFloatDef(t, 0));
    return true;
  }

  const char* parseJsonNum(const char* p, NuboValue* into, NuboValue*& out) {
    ScannedNumber num = ScanNumber(p, end_);
    if (num.kind == ScannedNumber::Int) {
      out = NumberNode(into, ValueType::Int);
      out->PutInt(num.i);
      return num.end;
    }
    if (num.kind == ScannedNumber::Double) {
      out = NumberNode(into, ValueType::Double);
      out->PutDouble(num.d);
      return num.end;
    }
    // The token: the longest run of number bytes.
    const char* q = p;
    bool is_double = false;
    while (q < end_ && IsNumberByte(*q)) {
      if (*q == '.' || *q == 'e' || *q == 'E') is_double = true;
      q++;
    }
    std::size_t n = static_cast<std::size_t>(q - p);
    if (n == 0 || (n == 1 && (*p == '+' || *p == '-'))) {
      // A word of infinity or not-a-number. A minus before infinity makes a Double holding
      // negative infinity, the value the writers write as -Inf.
      if (end_ - q >= 3) {
        ValueType kind = EqualFold3(q, "inf")   ? ValueType::Inf
                         : EqualFold3(q, "nan") ? ValueType::NaN
                                                : ValueType::Object;
        if (kind == ValueType::Inf && n == 1 && *p == '-') {
          out = NumberNode(into, ValueType::Double);
          out->PutDouble(-tessaly::kInf);
          return q + 3;
        }
        if (kind != ValueType::Object) {
          if (into) {
            into->Reset(kind);
          } else {
            out = SharedValue(kind);
          }
          return q + 3;
        }
      }
      return Fail(InvalidJsonFormat());
    }
    std::string_view token(p, n);
    if (is_double) {
      out = NumberNode(into, ValueType::Double);
      out->PutDouble(tessaly::StrToFloatDef(token, 0));
    } else if (!LongInteger(token, into, out)) {
      out = NumberNode(into, ValueType::Int);
      out->PutInt(tessaly::StrToIntDef(token, 0));
    }
    return q;
  }

  // The pairs gathered since base become the node's list.
  void ClosePairs(NuboValue* obj, std::size_t base) {
    std::vector<strkv>& st = stacks_.pairs;
    std::size_t n = st.size() - base;
    if (obj == target_ && heap_target_) {
      // Keys copied: the node does not keep the cache's storage alive.
      for (std::size_t i = base; i < st.size(); i++)
        obj->AddPair(KeyText::Copy(st[i].K.view()), st[i].V);
    } else if (n != 0) {
      auto* kvs = static_cast<strkv*>(cache_->Alloc(n * sizeof(strkv), alignof(strkv)));
      std::memcpy(static_cast<void*>(kvs), st.data() + base, n * sizeof(strkv));
      obj->AdoptPairs(kvs, static_cast<std::uint32_t>(n));
    }
    st.resize(base);
  }

  void CloseElements(NuboValue* arr, std::size_t base) {
    std::vector<NuboValue*>& st = stacks_.elems;
    std::size_t n = st.size() - base;
    if (arr == target_ && heap_target_) {
      for (std::size_t i = base; i < st.size(); i++)
        arr->AddElement(st[i]);
    } else if (n != 0) {
      auto** elems =
          static_cast<NuboValue**>(cache_->Alloc(n * sizeof(NuboValue*), alignof(NuboValue*)));
      std::memcpy(elems, st.data() + base, n * sizeof(NuboValue*));
      arr->AdoptElements(elems, static_cast<std::uint32_t>(n));
    }
    st.resize(base);
  }

  const char* parseJsonObj(const char* p, NuboValue* into, NuboValue*& out) {
    if (depth_ >= kMaxJsonDepth) return Fail(JsonErrType::TooDeep, p, 0);
    const char* after_bracket = p + 1;
    Skipped s = skipWB(after_bracket);
    if (s.p == end_) return Fail(JsonErrType::ObjectEnd, after_bracket, s.off);
    NuboValue* obj = into ? into : Make(ValueType::Object);
    out = obj;
    if (*s.p == '}') return s.p + 1;
    depth_++;
    std::size_t base = stacks_.pairs.size();
    const char* cur = s.p;
    for (;;) {
      Skipped k = skipWB(cur);
      if (k.p == end_ || *k.p != '"') return Fail(JsonErrType::KeyStart, cur, k.off);
      KeyText key;
      const char* after_key = parseKey(k.p + 1, key);
      if (after_key == nullptr) return nullptr;
      Skipped c = skipWB(after_key);
      if (c.p == end_ || *c.p != ':') return Fail(JsonErrType::KeySeparator, after_key, c.off);
      Skipped v = skipWB(c.p + 1);
      NuboValue* child = nullptr;
      const char* after_value = parseJsonValue(v.p, child);
      if (after_value == nullptr) return nullptr;
      stacks_.pairs.push_back(strkv{key, child});
      Skipped e = skipWB(after_value);
      if (e.p == end_) return Fail(JsonErrType::ObjectEnd, after_value, e.off);
      if (*e.p == ',') {
        cur = e.p + 1;
        continue;
      }
      if (*e.p == '}') {
        depth_--;
        ClosePairs(obj, base);
        return e.p + 1;
      }
      return Fail(JsonErrType::ValueSeparator, after_value, e.off);
    }
  }

  const char* parseJsonArray(const char* p, NuboValue* into, NuboValue*& out) {
    if (depth_ >= kMaxJsonDepth) return Fail(JsonErrType::TooDeep, p, 0);
    const char* after_bracket = p + 1;
    Skipped s = skipWB(after_bracket);
    if (s.p == end_) return Fail(JsonErrType::ArrayEnd, after_bracket, s.off);
    NuboValue* arr = into ? into : Make(ValueType::Array);
    out = arr;
    if (*s.p == ']') return s.p + 1;
    depth_++;
    std::size_t base = stacks_.elems.size();
    const char* cur = s.p;
    for (;;) {
      Skipped v = skipWB(cur);
      NuboValue* child = nullptr;
      const char* after = parseJsonValue(v.p, child);
      if (after == nullptr) return nullptr;
      stacks_.elems.push_back(child);
      Skipped e = skipWB(after);
      if (e.p == end_) return Fail(JsonErrType::ArrayEnd, after, e.off);
      if (*e.p == ',') {
        cur = e.p + 1;
        continue;
      }
      if (*e.p == ']') {
        depth_--;
        CloseElements(arr, base);
        return e.p + 1;
      }
      return Fail(JsonErrType::ValueSeparator, after, e.off);
    }
  }

  const char* buf_;
  const char* end_;
  ValueCache* cache_;
  NuboValue* target_;
  bool heap_target_;
  int depth_ = 0;
  ostrel::Error err_;
  std::vector<ReaderStacks> own_stacks_;  // when the thread's stacks are in use
  ReaderStacks& stacks_;
};

}  // namespace

std::string_view String(JsonErrType t) {
  auto i = static_cast<std::size_t>(t);
  return i < std::size(kErrTypeTexts) ? kErrTypeTexts[i] : kErrTypeTexts[8];
}

ErrorParseJson::ErrorParseJson(JsonErrType type, std::int64_t index, std::string_view rest)
    : ostrel::ErrorBase([&] {
        std::size_t from =
            std::min(static_cast<std::size_t>(std::max<std::int64_t>(index, 0)), rest.size());
        std::string_view shown = rest.substr(from, 32);
        return ostrel::Sprintf("解析在数据%s处发生错误：%s", shown, lumic::String(type));
      }()),
      type_(type),
      index_(index),
      rest_(rest.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(index, 0)) + 32)) {}

ostrel::Result<ValueRef> NewValueFromJson(std::string_view data, bool pool, bool /*share*/) {
  CacheLease lease(getCache());
  ValueCache* cache = lease.get();
  if (!pool) cache->NoRoot();  // an arena of the document's own: its root is no cache root
  JsonReader reader(data.data(), data.size(), cache, nullptr, false);
  Skipped s = reader.skipWB(data.data());
  if (s.p == reader.end()) {
    reader.Fail(JsonErrType::ObjectEnd, reader.end(), 0);
    return {nullptr, reader.err()};
  }
  NuboValue* root = nullptr;
  const char* after = reader.parseJsonValue(s.p, root);
  if (after == nullptr) return {nullptr, reader.err()};
  Skipped t = reader.skipWB(after);
  if (t.p != reader.end()) {
    reader.Fail(JsonErrType::Unknown, after, t.off);
    return {nullptr, reader.err()};
  }
  return {ValueRef(root), nullptr};
}

ostrel::Error NuboValue::LoadFromJson(std::string_view data, bool /*share*/) {
  if (ReadOnly()) return nullptr;
  std::string copy;
  std::string_view input = BeginLoad(data, copy, false);
  std::size_t i = 0;
  while (i < input.size() && IsBlank(input[i]))
    i++;
  if (i == input.size()) return nullptr;
  // A cache root reads its children from its cache; any other node takes them from an
  // arena of their own and keeps its own lists and text itself.
  lumic::ValueCache* own = ValueCache();
  CacheLease arena(own ? nullptr : getCache());
  if (!own) arena.get()->NoRoot();
  JsonReader reader(input.data(), input.size(), own ? own : arena.get(), this, own == nullptr);
  if (reader.parseJson2Value(input.data() + i) == nullptr) return reader.err();
  return nullptr;
}

}  // namespace lumic
