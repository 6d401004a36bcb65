// The MessagePack reader and writer of the value tree, with the timestamp extension (type -1).
// Every length is checked against the input and nesting is bounded by kMaxDepth.
#include <bit>
#include <cstring>

#include "lumic/msgpack.h"
#include "lumic/pair_index.h"
#include "lumic/value.h"
#include "ostrel/format.h"

namespace lumic {
namespace {

constexpr std::string_view kMsgPackReadCode = "msgpack: readCode Error";
constexpr std::string_view kMsgPackInteger = "msgpack: parse integer error";
constexpr std::string_view kMsgPackObjectLen = "msgpack: parse Object length Error";
constexpr std::string_view kMsgPackMapKey = "currently only string can be a map key";
constexpr std::string_view kMsgPackBadCode = "msgpack: invalidate msgpack code";
constexpr std::string_view kMsgPackTooDeep = "msgpack: exceeded max depth";

constexpr std::int64_t kNanosPerSecond = 1000000000;

class MsgPackReader {
 public:
  MsgPackReader(const char* data, std::size_t n, ValueCache* cache, bool views)
      : p_(reinterpret_cast<const std::uint8_t*>(data)),
        end_(p_ + n),
        cache_(cache),
        views_(views) {}

  const ostrel::Error& err() const { return err_; }

  // Reads the first element into root (parseMsgPack2Value).
  bool ReadRoot(NuboValue* root) {
    MsgPackCode code{*p_};
    if (code.IsMap()) return ReadMapInto(root, 0);
    if (code.IsArray()) {
      std::uint32_t n;
      if (!ArrayLen(n)) return false;
      if (n == 0) return true;  // the root stays emptied, with its kind
      root->Reset(ValueType::Array);
      return ReadElements(root, n, 1);
    }
    return Read(root, 0) != nullptr;
  }

 private:
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }

  std::nullptr_t Fail(std::string_view text) {
    if (!err_) err_ = ostrel::NewError(std::string(text));
    return nullptr;
  }
  std::nullptr_t Fail(ostrel::Error e) {
    if (!err_) err_ = std::move(e);
    return nullptr;
  }

  // A big-endian number of n bytes; false when the input is shorter.
  bool Big(std::size_t n, std::uint64_t& out) {
    if (Left() < n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; i++)
      v = (v << 8) | p_[i];
    p_ += n;
    out = v;
    return true;
  }

  // The length of a header whose field has n bytes; the failure text when it runs past the end.
  bool Len(std::size_t n, std::string_view fail, std::uint32_t& out) {
    std::uint64_t v;
    if (!Big(n, v)) return Fail(fail), false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool ArrayLen(std::uint32_t& n) {
    std::uint8_t c = *p_++;
    if (c <= 0x9F) {
      n = c & 0x0F;
      return true;
    }
    return Len(c == 0xDC ? 2 : 4, kMsgPackInteger, n);
  }

  bool MapLen(std::uint32_t& n) {
    std::uint8_t c = *p_++;
    if (c <= 0x8F) {
      n = c & 0x0F;
      return true;
    }
    return Len(c == 0xDE ? 2 : 4, kMsgPackObjectLen, n);
  }

  // A new node: drawn from the cache, or allocated by itself (and then freed by Discard when
  // no tree takes it).
  NuboValue* Make(ValueType kind) { return getValue(kind, cache_); }
  void Discard(NuboValue* n) {
    if (cache_ == nullptr && n != nullptr && !n->ReadOnly()) ValueRef free_it(n);
  }

  NuboValue* Scalar(NuboValue* into, ValueType kind) {
    if (into == nullptr) return Make(kind);
    if (into->Type() != kind) into->Reset(kind);
    return into;
  }
  NuboValue* Constant(NuboValue* into, ValueType kind) {
    if (into == nullptr) return SharedValue(kind);
    into->Reset(kind);
    return into;
  }

  NuboValue* Int(NuboValue* into, std::int64_t v) {
    NuboValue* n = Scalar(into, ValueType::Int);
    n->PutInt(v);
    return n;
  }

  NuboValue* Bytes(NuboValue* into, ValueType kind, std::string_view bytes) {
    NuboValue* n = Scalar(into, kind);
    if (views_) {
      n->PutTextView(bytes);
    } else {
      n->PutTextCopy(bytes);
    }
    return n;
  }

  NuboValue* Time(NuboValue* into, std::int64_t sec, std::uint64_t nsec) {
    // Nanoseconds of a second or more are carried into the seconds.
    auto carry = static_cast<std::int64_t>(nsec / kNanosPerSecond);
    nsec %= kNanosPerSecond;
    if (__builtin_add_overflow(sec, carry, &sec)) sec = INT64_MAX;
    NuboValue* n = Scalar(into, ValueType::DateTime);
    n->SetTime(ostrel::Time::Unix(sec, static_cast<std::int64_t>(nsec), ostrel::Location::UTC()));
    return n;
  }

  // An extension of n data bytes after its type byte (parseExtLen done).
  NuboValue* Ext(NuboValue* into, std::uint8_t lead, std::uint32_t n) {
    if (Left() < std::size_t{n} + 1) {
      return Fail(ostrel::Errorf("msgpack: binay data truncated,totalen=%d,realLen=%d",
                                 std::uint64_t{n} + 1, Left()));
    }
    std::string_view whole(reinterpret_cast<const char*>(p_), std::size_t{n} + 1);
    std::uint8_t type = p_[0];
    const std::uint8_t* d = p_ + 1;
    p_ += std::size_t{n} + 1;
    if (MsgPackCode{lead}.IsTime(type)) {
      if (lead == 0xD6) return Time(into, static_cast<std::int64_t>(Be(d, 4)), 0);
      if (lead == 0xD7) {
        std::uint64_t v = Be(d, 8);
        return Time(into, static_cast<std::int64_t>(v & 0x3FFFFFFFFull), v >> 34);
      }
      // Only an ext 8 of exactly 12 bytes is a timestamp 96; others stay extensions.
      if (n == 12) return Time(into, static_cast<std::int64_t>(Be(d + 4, 8)), Be(d, 4));
    }
    return Bytes(into, ValueType::Ext, whole);
  }

  static std::uint64_t Be(const std::uint8_t* d, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; i++)
      v = (v << 8) | d[i];
    return v;
  }

  // A text or bin payload of n bytes.
  bool Payload(std::uint32_t n, bool text, std::string_view& out) {
    if (Left() < n) {
      if (text) {
        Fail(ostrel::Errorf("msgpack: string data truncated,totalen=%d,realLen=%d", n, Left()));
      } else {
        Fail(ostrel::Errorf("msgpack: binay data truncated,totalen=%d,realLen=%d", n, Left()));
      }
      return false;
    }
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  // One element, into the given node or (into null) into a new node (parseMsgPackValue).
  NuboValue* Read(NuboValue* into, int depth) {
    if (p_ == end_) return Fail(kMsgPackReadCode);
    std::uint8_t c = *p_;
    MsgPackCode code{c};
    if (code.IsFixedNum()) {
      p_++;
      return Int(into, static_cast<std::int8_t>(c));
    }
    if (code.IsMap() || code.IsArray()) {
      NuboValue* n = into ? into : Make(code.IsMap() ? ValueType::Object : ValueType::Array);
      bool ok = code.IsMap() ? ReadMapInto(n, depth) : ReadArrayInto(n, depth);
      if (!ok) {
        if (into == nullptr) Discard(n);
        return nullptr;
      }
      return n;
    }
    if (code.IsFixedStr()) {
      p_++;
      std::string_view s;
      if (!Payload(c & 0x1F, true, s)) return nullptr;
      return Bytes(into, ValueType::String, s);
    }
    p_++;
    std::uint64_t v;
    std::uint32_t n;
    std::string_view s;
    switch (c) {
      case 0xC0:
        return Constant(into, ValueType::Null);
      case 0xC2:
        return Constant(into, ValueType::False);
      case 0xC3:
        return Constant(into, ValueType::True);
      case 0xC4:
      case 0xC5:
      case 0xC6:
        if (!Len(std::size_t{1} << (c - 0xC4), kMsgPackInteger, n)) return nullptr;
        if (!Payload(n, false, s)) return nullptr;
        return Bytes(into, ValueType::Binary, s);
      case 0xC7:
      case 0xC8:
      case 0xC9:
        if (!Len(std::size_t{1} << (c - 0xC7), kMsgPackInteger, n)) return nullptr;
        return Ext(into, c, n);
      case 0xCA: {
        if (!Big(4, v)) return Fail(kMsgPackInteger);
        NuboValue* f = Scalar(into, ValueType::Float);
        f->PutFloat(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
        return f;
      }
      case 0xCB: {
        if (!Big(8, v)) return Fail(kMsgPackInteger);
        NuboValue* d = Scalar(into, ValueType::Double);
        d->PutDouble(std::bit_cast<double>(v));
        return d;
      }
      case 0xCC:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        if (!Big(std::size_t{1} << (c - 0xCC), v)) return Fail(kMsgPackInteger);
        if (v > static_cast<std::uint64_t>(INT64_MAX)) {
          NuboValue* n = Scalar(into, ValueType::Int);
          n->PutUnsigned(v);
          return n;
        }
        return Int(into, static_cast<std::int64_t>(v));
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3: {
        std::size_t bytes = std::size_t{1} << (c - 0xD0);
        if (!Big(bytes, v)) return Fail(kMsgPackInteger);
        unsigned shift = 64 - 8 * static_cast<unsigned>(bytes);
        return Int(into, static_cast<std::int64_t>(v << shift) >> shift);
      }
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD7:
      case 0xD8:
        return Ext(into, c, 1u << (c - 0xD4));
      case 0xD9:
      case 0xDA:
      case 0xDB:
        if (!Len(std::size_t{1} << (c - 0xD9), kMsgPackObjectLen, n)) return nullptr;
        if (!Payload(n, true, s)) return nullptr;
        return Bytes(into, ValueType::String, s);
      default:  // 0xC1
        return Fail(kMsgPackBadCode);
    }
  }

  bool ReadArrayInto(NuboValue* arr, int depth) {
    if (depth >= kMaxDepth) return Fail(kMsgPackTooDeep), false;
    std::uint32_t n;
    if (!ArrayLen(n)) return false;
    return ReadElements(arr, n, depth + 1);
  }

  bool ReadElements(NuboValue* arr, std::uint32_t n, int depth) {
    for (std::uint32_t i = 0; i < n; i++) {
      NuboValue* e = Read(nullptr, depth);
      if (e == nullptr) return false;
      arr->AddElement(e);
    }
    return true;
  }

  // A map into node: pairs stored as SetKeyValue stores them (parseMsgPackObject).
  bool ReadMapInto(NuboValue* node, int depth) {
    if (depth >= kMaxDepth) return Fail(kMsgPackTooDeep), false;
    std::uint32_t n;
    if (!MapLen(n)) return false;
    if (n == 0) return true;
    if (p_ == end_) return Fail(kMsgPackReadCode), false;
    if (!MsgPackCode{*p_}.IsStr()) return Fail(kMsgPackMapKey), false;
    detail::PairIndex index;
    for (std::uint32_t i = 0; i < n; i++) {
      std::string_view key;
      if (!Key(key)) return false;
      NuboValue* v = Read(nullptr, depth + 1);
      if (v == nullptr) return false;
      detail::StoreReadPair(node, key, views_, v, index);
    }
    return true;
  }

  // A key: a str, or after the first key also a bin.
  bool Key(std::string_view& key) {
    if (p_ == end_) return Fail(kMsgPackObjectLen), false;
    std::uint8_t c = *p_++;
    std::uint32_t n;
    if (MsgPackCode{c}.IsFixedStr()) {
      n = c & 0x1F;
    } else if (c >= 0xD9 && c <= 0xDB) {
      if (!Len(std::size_t{1} << (c - 0xD9), kMsgPackObjectLen, n)) return false;
    } else if (MsgPackCode{c}.IsBin()) {
      if (!Len(std::size_t{1} << (c - 0xC4), kMsgPackObjectLen, n)) return false;
    } else {
      return Fail(kMsgPackObjectLen), false;
    }
    return Payload(n, true, key);
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  ValueCache* cache_;
  bool views_;
  ostrel::Error err_;
};

// --- writer ---

void PutBig(std::string& buf, std::uint64_t v, int bytes) {
  char b[8];
  for (int i = bytes - 1; i >= 0; i--) {
    b[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  buf.append(b, static_cast<std::size_t>(bytes));
}

void PutCodeBig(std::string& buf, std::uint8_t code, std::uint64_t v, int bytes) {
  buf.push_back(static_cast<char>(code));
  PutBig(buf, v, bytes);
}

// A header by count: the fixed form up to fix_max (none when fix is 0), then 8-bit (when c8
// is not 0), 16-bit and 32-bit lengths.
void PutLenHeader(std::string& buf, std::size_t n, std::uint8_t fix, std::size_t fix_max,
                  std::uint8_t c8, std::uint8_t c16, std::uint8_t c32) {
  if (fix != 0 && n <= fix_max) {
    buf.push_back(static_cast<char>(fix | n));
  } else if (c8 != 0 && n <= 0xFF) {
    PutCodeBig(buf, c8, n, 1);
  } else if (n <= 0xFFFF) {
    PutCodeBig(buf, c16, n, 2);
  } else {
    PutCodeBig(buf, c32, n, 4);
  }
}

void PutStr(std::string& buf, std::string_view s) {
  PutLenHeader(buf, s.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
  buf.append(s);
}

void writeInt(std::string& buf, std::int64_t v) {
  if (v >= 0) {
    auto u = static_cast<std::uint64_t>(v);
    if (u <= 0x7F) {
      buf.push_back(static_cast<char>(u));
    } else if (u <= 0xFF) {
      PutCodeBig(buf, 0xCC, u, 1);
    } else if (u <= 0xFFFF) {
      PutCodeBig(buf, 0xCD, u, 2);
    } else if (u <= 0xFFFFFFFF) {
      PutCodeBig(buf, 0xCE, u, 4);
    } else {
      PutCodeBig(buf, 0xCF, u, 8);
    }
    return;
  }
  auto u = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    buf.push_back(static_cast<char>(u));
  } else if (v >= -128) {
    PutCodeBig(buf, 0xD0, u, 1);
  } else if (v >= -32768) {
    PutCodeBig(buf, 0xD1, u, 2);
  } else if (v >= -2147483648LL) {
    PutCodeBig(buf, 0xD2, u, 4);
  } else {
    PutCodeBig(buf, 0xD3, u, 8);
  }
}

// The extension header for n data bytes and its type byte (writeExtCode). Type -1 with 4 or
// 8 bytes goes in an ext 8: as fixext 4 or 8 it would read back as a timestamp.
void writeExtCode(std::string& buf, std::size_t n, std::uint8_t type) {
  switch (type == 0xFF && (n == 4 || n == 8) ? 0 : n) {
    case 1:
      buf.push_back(static_cast<char>(0xD4));
      break;
    case 2:
      buf.push_back(static_cast<char>(0xD5));
      break;
    case 4:
      buf.push_back(static_cast<char>(0xD6));
      break;
    case 8:
      buf.push_back(static_cast<char>(0xD7));
      break;
    case 16:
      buf.push_back(static_cast<char>(0xD8));
      break;
    default:
      if (n <= 0xFF) {
        PutCodeBig(buf, 0xC7, n, 1);
      } else if (n <= 0xFFFF) {
        PutCodeBig(buf, 0xC8, n, 2);
      } else {
        PutCodeBig(buf, 0xC9, n, 4);
      }
  }
  buf.push_back(static_cast<char>(type));
}

void writeTime(std::string& buf, ostrel::Time t) {
  std::int64_t s = t.Unix();
  std::int64_t n = t.Nanosecond();
  if (s < 0 || (s >> 34) != 0) {
    writeExtCode(buf, 12, 0xFF);
    PutBig(buf, static_cast<std::uint64_t>(n), 4);
    PutBig(buf, static_cast<std::uint64_t>(s), 8);
    return;
  }
  std::uint64_t d = (static_cast<std::uint64_t>(n) << 34) | static_cast<std::uint64_t>(s);
  if ((d >> 32) == 0) {
    buf.append("\xD6\xFF", 2);
    PutBig(buf, d, 4);
  } else {
    buf.append("\xD7\xFF", 2);
    PutBig(buf, d, 8);
  }
}

void PutDouble(std::string& buf, double d) {
  PutCodeBig(buf, 0xCB, std::bit_cast<std::uint64_t>(d), 8);
}

void Value2MsgPack(const NuboValue* node, std::string& buf, int depth) {
  if (node == nullptr || depth > kMaxDepth) {
    buf.push_back(static_cast<char>(0xC0));  // deeper than any reader goes: nil
    return;
  }
  switch (node->Type()) {
    case ValueType::Object: {
      const auto& kvs = node->Pairs().strkvs();
      PutLenHeader(buf, kvs.size(), 0x80, 15, 0, 0xDE, 0xDF);
      for (const strkv& kv : kvs) {
        PutStr(buf, kv.K.view());
        Value2MsgPack(kv.V, buf, depth + 1);
      }
      break;
    }
    case ValueType::Array: {
      auto elems = node->Elements();
      PutLenHeader(buf, elems.size(), 0x90, 15, 0, 0xDC, 0xDD);
      for (const NuboValue* e : elems)
        Value2MsgPack(e, buf, depth + 1);
      break;
    }
    case ValueType::String:
      PutStr(buf, node->Text());
      break;
    case ValueType::RawString:
      PutStr(buf, node->StringDef({}));
      break;
    case ValueType::Int:
      if (node->IsUnsigned()) {
        PutCodeBig(buf, 0xCF, static_cast<std::uint64_t>(node->IntSlot()), 8);
      } else {
        writeInt(buf, node->IntSlot());
      }
      break;
    case ValueType::Float:
      PutCodeBig(buf, 0xCA, std::bit_cast<std::uint32_t>(node->FloatSlot()), 4);
      break;
    case ValueType::Double:
      PutDouble(buf, node->DoubleSlot());
      break;
    case ValueType::DateTime:
      writeTime(buf, node->TimeSlot(ostrel::Location::UTC()));
      break;
    case ValueType::Binary: {
      std::string_view b = node->Binary();
      PutLenHeader(buf, b.size(), 0, 0, 0xC4, 0xC5, 0xC6);
      buf.append(b);
      break;
    }
    case ValueType::Ext: {
      std::string_view all = node->Text();
      if (all.empty()) {
        writeExtCode(buf, 0, 0);
        break;
      }
      writeExtCode(buf, all.size() - 1, static_cast<std::uint8_t>(all[0]));
      buf.append(all.substr(1));
      break;
    }
    case ValueType::Null:
      buf.push_back(static_cast<char>(0xC0));
      break;
    case ValueType::True:
      buf.push_back(static_cast<char>(0xC3));
      break;
    case ValueType::False:
      buf.push_back(static_cast<char>(0xC2));
      break;
    // No MessagePack form of their own: the float 64 values they stand for.
    case ValueType::NaN:
      PutDouble(buf, __builtin_nan(""));
      break;
    case ValueType::Inf:
      PutDouble(buf, __builtin_inf());
      break;
  }
}

}  // namespace

ostrel::Error NuboValue::LoadFromMsgPack(std::string_view data, bool /*share*/) {
  if (ReadOnly()) return nullptr;
  std::string copy;
  std::string_view in = BeginLoad(data, copy, true);
  if (in.empty()) return nullptr;
  MsgPackReader reader(in.data(), in.size(), ValueCache(), ValueCache() != nullptr);
  reader.ReadRoot(this);
  return reader.err();
}

std::string& NuboValue::ToMsgPack(std::string& buf) const {
  Value2MsgPack(this, buf, 0);
  return buf;
}

}  // namespace lumic
