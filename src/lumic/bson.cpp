// The BSON reader and writer of the value tree. Element types without a node kind of their
// own (ObjectId, Decimal128, timestamp, binary subtypes) are kept in the node's ext-type byte.
#include <bit>
#include <charconv>
#include <cstring>

#include "Tessaly/numparse.h"
#include "lumic/pair_index.h"
#include "lumic/value.h"

namespace lumic {
namespace {

constexpr std::string_view kBsonSize = "BSONDocument size invalidate";
constexpr std::string_view kBsonFormat = "invalidate bson format";
constexpr std::string_view kBsonIndex = "invalidate bson Array index";
constexpr std::string_view kBsonTooDeep = "BSONDocument nested too deep";

// The ext-type bytes this codec keeps.
constexpr std::uint8_t kExtObjectId = 7;
constexpr std::uint8_t kExtDecimal128 = 19;
constexpr std::uint8_t kExtTimestamp = 17;
constexpr std::uint8_t kExtBinary = 5;

std::uint64_t Le(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i > 0; i--)
    v = (v << 8) | static_cast<unsigned char>(p[i - 1]);
  return v;
}

class BsonReader {
 public:
  BsonReader(ValueCache* cache, bool views) : cache_(cache), views_(views) {}
  const ostrel::Error& err() const { return err_; }

  // A whole document (parseBsonDocument): doc is the data from the document's first byte.
  bool Document(std::string_view doc, NuboValue* node, bool array, int depth) {
    if (doc.size() < 5) return Fail(kBsonSize);
    std::uint64_t len = Le(doc.data(), 4);
    if (len > doc.size()) return Fail(kBsonSize);
    if (len <= 4) return true;
    return Elements(doc.substr(0, len), node, array, depth);
  }

 private:
  bool Fail(std::string_view text) {
    if (!err_) err_ = ostrel::NewError(std::string(text));
    return false;
  }

  // The child under an element name: by index in an array, else as SetKeyCached finds it.
  NuboValue* Child(NuboValue* node, std::string_view name, bool array, ValueType kind,
                   detail::PairIndex& index) {
    std::int64_t i;
    if (array) {
      if (!tessaly::TryParseInt64(name, i) || i == -1) return Fail(kBsonIndex), nullptr;
      return node->SetIndexCached(i, kind, cache_);
    }
    if (node->Type() == ValueType::Array && tessaly::TryParseInt64(name, i) && i != -1) {
      return node->SetIndexCached(i, kind, cache_);
    }
    if (node->Type() != ValueType::Object) node->Reset(ValueType::Object);
    std::int64_t at = index.Find(*node, name);
    if (at < 0) {
      NuboValue* n = getValue(kind, cache_);
      node->AddPair(views_ ? KeyText::View(name) : KeyText::Copy(name), n);
      return n;
    }
    NuboValue* old = node->Pairs().strkvs()[static_cast<std::size_t>(at)].V;
    if (old == nullptr || old->ReadOnly()) {
      NuboValue* n = getValue(kind, cache_);
      node->PutPairValue(static_cast<std::size_t>(at), n);
      return n;
    }
    if (old->Type() != kind) old->Reset(kind);
    return old;
  }

  // The elements of a document of exactly doc.size() bytes, from offset 4.
  bool Elements(std::string_view doc, NuboValue* node, bool array, int depth) {
    if (depth >= kMaxDepth) return Fail(kBsonTooDeep);
    detail::PairIndex index;
    std::size_t pos = 4;
    while (pos < doc.size()) {
      if (pos == doc.size() - 1 && doc[pos] == 0) break;  // the terminator
      auto type = static_cast<std::uint8_t>(doc[pos]);
      std::size_t name_at = pos + 1;
      const void* zero = std::memchr(doc.data() + name_at, 0, doc.size() - name_at);
      if (zero == nullptr) return Fail(kBsonFormat);
      std::size_t name_end = static_cast<std::size_t>(static_cast<const char*>(zero) - doc.data());
      std::string_view name = doc.substr(name_at, name_end - name_at);
      pos = name_end + 1;
      std::string_view rest = doc.substr(pos);
      if (type == 3 || type == 4) {
        if (rest.size() < 4) return Fail(kBsonSize);
        std::uint64_t len = Le(rest.data(), 4);
        if (len > rest.size() || len < 4) return Fail(kBsonSize);
        NuboValue* child =
            Child(node, name, array, type == 3 ? ValueType::Object : ValueType::Array, index);
        if (child == nullptr) return false;
        if (len > 4 && !Elements(rest.substr(0, len), child, type == 4, depth + 1)) return false;
        pos += len;
        continue;
      }
      // A placeholder kind that no shared node has; the value sets the real one.
      NuboValue* child = Child(node, name, array, ValueType::Int, index);
      if (child == nullptr) return false;
      std::size_t used = 0;
      if (!Value(type, rest, child, used)) return false;
      pos += used;
    }
    return true;
  }

  void PutBytes(NuboValue* n, ValueType kind, std::string_view b, std::uint8_t ext) {
    n->Reset(kind);
    if (views_) {
      n->PutTextView(b);
    } else {
      n->PutTextCopy(b);
    }
    n->SetExtTypeByte(ext);
  }

  // Bytes taken by a string value (a 32-bit length, then that many bytes); 0 when malformed.
  static std::size_t StringSize(std::string_view rest) {
    if (rest.size() < 4) return 0;
    std::uint64_t len = Le(rest.data(), 4);
    if (len == 0 || len > rest.size() - 4) return 0;
    return static_cast<std::size_t>(len) + 4;
  }

  // One value of the element type into n (parseValue); used is the bytes it took.
  bool Value(std::uint8_t type, std::string_view rest, NuboValue* n, std::size_t& used) {
    auto fixed = [&](std::size_t size) {
      if (rest.size() < size) return Fail(kBsonFormat);
      used = size;
      return true;
    };
    switch (type) {
      case 1:
        if (!fixed(8)) return false;
        n->Reset(ValueType::Double);
        n->PutDouble(std::bit_cast<double>(Le(rest.data(), 8)));
        return true;
      case 2: {
        used = StringSize(rest);
        if (used == 0) return Fail(kBsonFormat);
        n->Reset(ValueType::String);
        std::string_view text = rest.substr(4, used - 5);
        if (views_) {
          n->PutTextView(text);
        } else {
          n->PutTextCopy(text);
        }
        return true;
      }
      case 5: {
        if (rest.size() < 5) return Fail(kBsonFormat);
        std::uint64_t len = Le(rest.data(), 4);
        if (len > rest.size() - 5) return Fail(kBsonFormat);
        used = static_cast<std::size_t>(len) + 5;
        auto subtype = static_cast<std::uint8_t>(rest[4]);
        std::string_view data = rest.substr(5, static_cast<std::size_t>(len));
        if (subtype == 2) {
          if (data.size() < 4) return Fail(kBsonFormat);
          std::uint64_t inner = Le(data.data(), 4);
          if (inner > data.size() - 4) return Fail(kBsonFormat);
          PutBytes(n, ValueType::Binary, data.substr(4, static_cast<std::size_t>(inner)), 0);
        } else {
          PutBytes(n, ValueType::Ext, rest.substr(4, static_cast<std::size_t>(len) + 1),
                   kExtBinary);
        }
        return true;
      }
      case 7:
        if (!fixed(12)) return false;
        PutBytes(n, ValueType::Binary, rest.substr(0, 12), kExtObjectId);
        return true;
      case 8:
        if (!fixed(1)) return false;
        n->Reset(rest[0] == 1 ? ValueType::True : ValueType::False);
        return true;
      case 9: {
        if (!fixed(8)) return false;
        auto ms = static_cast<std::int64_t>(Le(rest.data(), 8));
        // Any instant is kept, also beyond the nanosecond range.
        std::int64_t sec = ms / 1000;
        std::int64_t msec = ms % 1000;
        if (msec < 0) sec--, msec += 1000;
        n->Reset(ValueType::DateTime);
        n->SetTime(ostrel::Time::Unix(sec, msec * 1000000, ostrel::Location::UTC()));
        return true;
      }
      case 16:
        if (!fixed(4)) return false;
        n->Reset(ValueType::Int);
        n->PutInt(static_cast<std::int32_t>(Le(rest.data(), 4)));
        return true;
      case 17:
      case 18:
        if (!fixed(8)) return false;
        n->Reset(ValueType::Int);
        n->PutInt(static_cast<std::int64_t>(Le(rest.data(), 8)));
        if (type == 17) n->SetExtTypeByte(kExtTimestamp);
        return true;
      case 19:
        if (!fixed(16)) return false;
        PutBytes(n, ValueType::Binary, rest.substr(0, 16), kExtDecimal128);
        return true;
      case 6:
      case 10:
      case 127:
      case 255:
        n->Reset(ValueType::Null);
        used = 0;
        return true;
      default:
        // Regular expression, DB pointer, code, symbol, code with scope: a Null whose data is
        // skipped; any other type has no known size.
        n->Reset(ValueType::Null);
        return SkipOther(type, rest, used);
    }
  }

  bool SkipOther(std::uint8_t type, std::string_view rest, std::size_t& used) {
    switch (type) {
      case 11: {  // two C strings
        const void* a = std::memchr(rest.data(), 0, rest.size());
        if (a == nullptr) return Fail(kBsonFormat);
        std::size_t first = static_cast<std::size_t>(static_cast<const char*>(a) - rest.data()) + 1;
        const void* b = std::memchr(rest.data() + first, 0, rest.size() - first);
        if (b == nullptr) return Fail(kBsonFormat);
        used = static_cast<std::size_t>(static_cast<const char*>(b) - rest.data()) + 1;
        return true;
      }
      case 12:  // a string and 12 bytes
        used = StringSize(rest);
        if (used == 0 || rest.size() - used < 12) return Fail(kBsonFormat);
        used += 12;
        return true;
      case 13:
      case 14:
        used = StringSize(rest);
        return used != 0 || Fail(kBsonFormat);
      case 15: {  // its 32-bit length counts the whole value
        if (rest.size() < 4) return Fail(kBsonFormat);
        std::uint64_t len = Le(rest.data(), 4);
        if (len < 4 || len > rest.size()) return Fail(kBsonFormat);
        used = static_cast<std::size_t>(len);
        return true;
      }
      default:
        return Fail(kBsonFormat);
    }
  }

  ValueCache* cache_;
  bool views_;
  ostrel::Error err_;
};

// --- writer ---

void PutLe(std::string& buf, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) {
    buf.push_back(static_cast<char>(v & 0xFF));
    v >>= 8;
  }
}

// Bytes of an ObjectId or Decimal128: the first size bytes, zeros where the node has fewer.
void PutFixedBytes(std::string& buf, std::string_view b, std::size_t size) {
  std::string_view head = b.substr(0, size);
  buf.append(head);
  buf.append(size - head.size(), '\0');
}

// The element type of a child (writeBsonElementType).
std::uint8_t writeBsonElementType(const NuboValue* n) {
  if (n == nullptr) return 10;
  switch (n->Type()) {
    case ValueType::Object:
      return 3;
    case ValueType::Array:
      return 4;
    case ValueType::String:
    case ValueType::RawString:
      return 2;
    case ValueType::Int:
      if (n->ExtType() == kExtTimestamp) return 17;
      return n->IntSlot() >= INT32_MIN && n->IntSlot() <= INT32_MAX ? 16 : 18;
    case ValueType::Float:
    case ValueType::Double:
    case ValueType::NaN:
    case ValueType::Inf:
      return 1;
    case ValueType::DateTime:
      return 9;
    case ValueType::Binary:
      if (n->ExtType() == kExtObjectId || n->ExtType() == kExtDecimal128) return n->ExtType();
      return 5;
    case ValueType::Ext:
      return 5;
    case ValueType::Null:
      return 10;
    case ValueType::True:
    case ValueType::False:
      return 8;
  }
  return 10;
}

void writeObjBsonValue(const NuboValue* n, std::string& buf, int depth);
void writeArrayBsonValue(const NuboValue* n, std::string& buf, int depth);

void writeSimpleBsonValue(const NuboValue* n, std::string& buf, int depth) {
  if (n == nullptr) return;
  switch (n->Type()) {
    case ValueType::Object:
      writeObjBsonValue(n, buf, depth);
      break;
    case ValueType::Array:
      writeArrayBsonValue(n, buf, depth);
      break;
    case ValueType::String:
    case ValueType::RawString: {
      std::string raw;
      std::string_view text = n->Text();
      if (n->Type() == ValueType::RawString) text = raw = n->StringDef({});
      PutLe(buf, text.size() + 1, 4);
      buf.append(text);
      buf.push_back('\0');
      break;
    }
    case ValueType::Int:
      PutLe(buf, static_cast<std::uint64_t>(n->IntSlot()), writeBsonElementType(n) == 16 ? 4 : 8);
      break;
    case ValueType::Float:
      PutLe(buf, std::bit_cast<std::uint64_t>(static_cast<double>(n->FloatSlot())), 8);
      break;
    case ValueType::Double:
      PutLe(buf, std::bit_cast<std::uint64_t>(n->DoubleSlot()), 8);
      break;
    case ValueType::NaN:  // no BSON form of their own: the doubles they stand for
      PutLe(buf, std::bit_cast<std::uint64_t>(__builtin_nan("")), 8);
      break;
    case ValueType::Inf:
      PutLe(buf, std::bit_cast<std::uint64_t>(__builtin_inf()), 8);
      break;
    case ValueType::DateTime:
      PutLe(buf, static_cast<std::uint64_t>(n->UnixMilliSlot()), 8);
      break;
    case ValueType::Binary:
      if (n->ExtType() == kExtObjectId) {
        PutFixedBytes(buf, n->Binary(), 12);
      } else if (n->ExtType() == kExtDecimal128) {
        PutFixedBytes(buf, n->Binary(), 16);
      } else {
        PutLe(buf, n->Binary().size(), 4);
        buf.push_back('\0');
        buf.append(n->Binary());
      }
      break;
    case ValueType::Ext: {
      std::string_view all = n->Text();
      if (n->ExtType() == kExtBinary && !all.empty()) {
        PutLe(buf, all.size() - 1, 4);  // the subtype is the first byte
      } else {
        PutLe(buf, all.size(), 4);
        buf.push_back('\0');
      }
      buf.append(all);
      break;
    }
    case ValueType::True:
      buf.push_back('\1');
      break;
    case ValueType::False:
      buf.push_back('\0');
      break;
    case ValueType::Null:
      break;
  }
}

// One element: type, name (cut at a zero byte, which BSON names cannot hold) and value.
void PutElement(std::string& buf, std::string_view name, const NuboValue* child, int depth) {
  if (depth > kMaxDepth && child &&
      (child->Type() == ValueType::Object || child->Type() == ValueType::Array)) {
    child = nullptr;  // deeper than any reader goes: null
  }
  buf.push_back(static_cast<char>(writeBsonElementType(child)));
  buf.append(name.substr(0, name.find('\0')));
  buf.push_back('\0');
  writeSimpleBsonValue(child, buf, depth);
}

// The document frame around the elements that put writes.
template <class F>
void PutDocument(std::string& buf, F put) {
  std::size_t start = buf.size();
  buf.append(4, '\0');
  put();
  buf.push_back('\0');
  std::uint64_t len = buf.size() - start;
  for (int i = 0; i < 4; i++)
    buf[start + static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
}

void writeObjBsonValue(const NuboValue* n, std::string& buf, int depth) {
  PutDocument(buf, [&] {
    for (const strkv& kv : n->Pairs().strkvs())
      PutElement(buf, kv.K.view(), kv.V, depth + 1);
  });
}

void writeArrayBsonValue(const NuboValue* n, std::string& buf, int depth) {
  PutDocument(buf, [&] {
    char name[24];
    auto elems = n->Elements();
    for (std::size_t i = 0; i < elems.size(); i++) {
      char* end = std::to_chars(name, name + sizeof name, i).ptr;
      PutElement(buf, std::string_view(name, static_cast<std::size_t>(end - name)), elems[i],
                 depth + 1);
    }
  });
}

}  // namespace

ostrel::Error NuboValue::LoadFromBson(std::string_view data, bool /*share*/) {
  if (ReadOnly()) return nullptr;
  std::string copy;
  std::string_view in = BeginLoad(data, copy, true);
  if (in.empty()) return nullptr;
  BsonReader reader(ValueCache(), ValueCache() != nullptr);
  reader.Document(in, this, false, 0);
  return reader.err();
}

std::string& NuboValue::ToBson(std::string& buf) const {
  writeSimpleBsonValue(this, buf, 0);
  return buf;
}

}  // namespace lumic
