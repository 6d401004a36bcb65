// The JSON reader. With a cache it copies the input once into the cache and leaves every
// text a view into that copy, unescaping in place; nesting is bounded by kMaxDepth.
#include <cstring>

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
                                              "未知的错误"};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t ZeroBytes(std::uint64_t v) {
  return (v - kOnes) & ~v & kHigh;
}

// Bytes that end the plain part of a string: the quote, the backslash and control bytes.
inline std::uint64_t StringStops(std::uint64_t x) {
  return ZeroBytes(x ^ (0x22 * kOnes)) | ZeroBytes(x ^ (0x5C * kOnes)) |
         ((x - 0x20 * kOnes) & ~x & kHigh);
}

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

int Hex4At(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; k++) {
    int h = ostrel::HexDigitValue(p[k]);
    if (h < 0) return -1;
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

class JsonReader {
 public:
  // buf is the text read: the cache's copy of the input when views is set (texts then view
  // it and escapes are undone in place), else the input itself. orig is the input, which
  // errors quote.
  JsonReader(const char* orig, const char* buf, std::size_t n, ValueCache* cache, bool views)
      : orig_(orig), buf_(buf), end_(buf + n), cache_(cache), views_(views) {}

  const ostrel::Error& err() const { return err_; }

  Skipped skipWB(const char* p) const {
    const char* q = p;
    while (q < end_ && IsBlank(*q))
      q++;
    std::int64_t n = q - p;
    return {q, (n == 0 || q == end_) ? 0 : n - 1};
  }

  std::nullptr_t Fail(JsonErrType type, const char* rest, std::int64_t index) {
    std::string_view in(orig_ + (rest - buf_), static_cast<std::size_t>(end_ - rest));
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

  // One value at p read into the node itself.
  const char* parseJson2Value(const char* p, NuboValue* node) {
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

  // A new node: drawn from the cache, or allocated and held until the tree takes it.
  NuboValue* Make(ValueType kind) {
    NuboValue* n = getValue(kind, cache_);
    if (cache_ == nullptr) held_.emplace_back(n);
    return n;
  }

  NuboValue* Into(NuboValue* node, ValueType kind) {
    if (node->Type() != kind) node->Reset(kind);
    return node;
  }

  void PutText(NuboValue* n, std::string_view text) {
    if (views_) {
      n->PutTextView(text);
    } else {
      n->PutTextCopy(text);
    }
  }

  const char* parseJsonStringValue(const char* body, NuboValue* into, NuboValue*& out) {
    std::string_view text;
    const char* rest = parseJsonString(body, text);
    if (rest == nullptr) return nullptr;
    if (text.size() >= 5 && (text[0] == 'D' || text[0] == '/')) {
      auto [t, err] = tessaly::ParserJsonTime(text);
      if (!err) {
        out = into ? Into(into, ValueType::DateTime) : Make(ValueType::DateTime);
        out->PutInt(t.UnixNano());
        return rest;
      }
    }
    out = into ? Into(into, ValueType::String) : Make(ValueType::String);
    PutText(out, text);
    return rest;
  }

  // A string body after its opening quote; text receives it, valid until the next string.
  const char* parseJsonString(const char* body, std::string_view& text) {
    const char* s = body;
    for (;;) {
      while (end_ - s >= 8) {
        std::uint64_t x;
        std::memcpy(&x, s, 8);
        std::uint64_t m = StringStops(x);
        if (m != 0) {
          s += __builtin_ctzll(m) >> 3;
          break;
        }
        s += 8;
      }
      while (s < end_ && *s != '"' && *s != '\\' && static_cast<unsigned char>(*s) >= 0x20)
        s++;
      if (s == end_) return Fail(JsonErrType::KeyStart, body, 0);
      if (*s == '"') {
        text = std::string_view(body, static_cast<std::size_t>(s - body));
        return s + 1;
      }
      if (*s == '\\') return parseJsonStringSlow(body, text);
      return Fail(JsonErrType::Unknown, body, s - body);
    }
  }

  // A string with escapes, from its first byte: undone in place in the cache's copy, or
  // into a scratch buffer.
  const char* parseJsonStringSlow(const char* body, std::string_view& text) {
    char* w;
    if (views_) {
      w = const_cast<char*>(body);
    } else {
      scratch_.resize(static_cast<std::size_t>(end_ - body));
      w = scratch_.data();
    }
    char* start = w;
    const char* r = body;
    while (r < end_) {
      char c = *r;
      if (c == '"') {
        text = std::string_view(start, static_cast<std::size_t>(w - start));
        return r + 1;
      }
      if (c != '\\') {
        *w++ = c;  // control bytes after an escape are kept as they are
        r++;
        continue;
      }
      if (r + 1 == end_) return Fail(JsonErrType::KeyEnd, body, r - body);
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
          for (int k = 1; k <= 4; k++) {
            if (ostrel::HexDigitValue(u[k]) < 0)
              return Fail(JsonErrType::Unknown, body, u + k - 1 - body);
          }
          auto cp = static_cast<char32_t>(Hex4At(u + 1));
          r = u + 5;
          // A high surrogate and a low one written after it are one character.
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - r >= 7 && r[0] == '\\' && r[1] == 'u') {
            int low = Hex4At(r + 2);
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

  const char* parseJsonNum(const char* p, NuboValue* into, NuboValue*& out) {
    // Plain integers of up to 18 characters, the sign included, are read on the way.
    const char* q = p + (p < end_ && *p == '-');
    std::uint64_t v = 0;
    while (q < end_ && static_cast<unsigned>(*q - '0') < 10 && q - p < 18) {
      v = v * 10 + static_cast<unsigned>(*q - '0');
      q++;
    }
    if (q > p + (*p == '-') && (q == end_ || !IsNumberByte(*q))) {
      out = into ? Into(into, ValueType::Int) : Make(ValueType::Int);
      out->PutInt(*p == '-' ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
      return q;
    }
    q = p;
    bool is_double = false;
    while (q < end_ && IsNumberByte(*q)) {
      if (*q == '.' || *q == 'e' || *q == 'E') is_double = true;
      q++;
    }
    std::size_t n = static_cast<std::size_t>(q - p);
    if (n == 0 || (n == 1 && (*p == '+' || *p == '-'))) {
      // A word of infinity or not-a-number, its sign dropped.
      if (end_ - q >= 3) {
        ValueType kind = EqualFold3(q, "inf")   ? ValueType::Inf
                         : EqualFold3(q, "nan") ? ValueType::NaN
                                                : ValueType::Object;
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
      out = into ? Into(into, ValueType::Double) : Make(ValueType::Double);
      out->PutDouble(tessaly::StrToFloatDef(token, 0));
    } else {
      out = into ? Into(into, ValueType::Int) : Make(ValueType::Int);
      out->PutInt(tessaly::StrToIntDef(token, 0));
    }
    return q;
  }

  const char* parseJsonObj(const char* p, NuboValue* into, NuboValue*& out) {
    if (depth_ >= kMaxDepth) return Fail(JsonErrType::Unknown, p, 0);
    const char* after_bracket = p + 1;
    Skipped s = skipWB(after_bracket);
    if (s.p == end_) return Fail(JsonErrType::ObjectEnd, after_bracket, s.off);
    NuboValue* obj = into ? into : Make(ValueType::Object);
    out = obj;
    if (*s.p == '}') return s.p + 1;
    depth_++;
    const char* cur = s.p;
    for (;;) {
      Skipped k = skipWB(cur);
      if (k.p == end_ || *k.p != '"') return Fail(JsonErrType::KeyStart, cur, k.off);
      std::string_view key;
      const char* after_key = parseJsonString(k.p + 1, key);
      if (after_key == nullptr) return nullptr;
      KeyText kt = views_ ? KeyText::View(key) : KeyText::Copy(key);
      Skipped c = skipWB(after_key);
      if (c.p == end_ || *c.p != ':') return Fail(JsonErrType::KeySeparator, after_key, c.off);
      Skipped v = skipWB(c.p + 1);
      NuboValue* child = nullptr;
      const char* after_value = parseJsonValue(v.p, child);
      if (after_value == nullptr) return nullptr;
      obj->AddPair(std::move(kt), child);
      Skipped e = skipWB(after_value);
      if (e.p == end_) return Fail(JsonErrType::ObjectEnd, after_value, e.off);
      if (*e.p == ',') {
        cur = e.p + 1;
        continue;
      }
      if (*e.p == '}') {
        depth_--;
        return e.p + 1;
      }
      return Fail(JsonErrType::ValueSeparator, after_value, e.off);
    }
  }

  const char* parseJsonArray(const char* p, NuboValue* into, NuboValue*& out) {
    if (depth_ >= kMaxDepth) return Fail(JsonErrType::Unknown, p, 0);
    const char* after_bracket = p + 1;
    Skipped s = skipWB(after_bracket);
    if (s.p == end_) return Fail(JsonErrType::ArrayEnd, after_bracket, s.off);
    NuboValue* arr = into ? into : Make(ValueType::Array);
    out = arr;
    if (*s.p == ']') return s.p + 1;
    depth_++;
    const char* cur = s.p;
    for (;;) {
      Skipped v = skipWB(cur);
      NuboValue* child = nullptr;
      const char* after = parseJsonValue(v.p, child);
      if (after == nullptr) return nullptr;
      arr->AddElement(child);
      Skipped e = skipWB(after);
      if (e.p == end_) return Fail(JsonErrType::ArrayEnd, after, e.off);
      if (*e.p == ',') {
        cur = e.p + 1;
        continue;
      }
      if (*e.p == ']') {
        depth_--;
        return e.p + 1;
      }
      return Fail(JsonErrType::ValueSeparator, after, e.off);
    }
  }

  const char* orig_;
  const char* buf_;
  const char* end_;
  ValueCache* cache_;
  bool views_;
  int depth_ = 0;
  ostrel::Error err_;
  std::string scratch_;
  std::vector<ValueRef> held_;  // nodes allocated by themselves, until the tree holds them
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
  const char* copy = cache->KeepCopy(data);
  JsonReader reader(data.data(), copy, data.size(), cache, true);
  Skipped s = reader.skipWB(copy);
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
  // The input may view texts of this very tree, which Clear drops: it is copied first.
  std::string input(data);
  Clear();
  std::size_t i = 0;
  while (i < input.size() && IsBlank(input[i]))
    i++;
  if (i == input.size()) return nullptr;
  // A cache root reads its children from its cache, with texts viewing the cache's copy.
  lumic::ValueCache* cache = ValueCache();
  const char* buf = cache ? cache->KeepCopy(input) : input.data();
  JsonReader reader(input.data(), buf, input.size(), cache, cache != nullptr);
  if (reader.parseJson2Value(buf + i, this) == nullptr) return reader.err();
  return nullptr;
}

}  // namespace lumic
