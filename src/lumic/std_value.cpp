// The parts of the native-value decoder that need no template: the registry of decoding
// functions, the conversion rule into Values, and the record rule over field tables.
#include "lumic/std_value.h"

#include <unordered_map>

#include "ostrel/mutex.h"
#include "ostrel/unicode.h"

namespace lumic {
namespace {

struct StdDecoderRegistry {
  ostrel::SharedMutex mu;
  std::unordered_map<std::type_index, StdValueFromNuboValue> fns PEX_GUARDED_BY(mu);
};

StdDecoderRegistry& StdDecoders() {
  static auto* r = new StdDecoderRegistry;  // never destroyed: decoders may run at exit
  return *r;
}

// Equal under simple Unicode case folding.
bool EqualFoldText(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    ostrel::DecodedRune x = ostrel::DecodeRune(a);
    ostrel::DecodedRune y = ostrel::DecodeRune(b);
    a.remove_prefix(x.width);
    b.remove_prefix(y.width);
    if (x.rune == y.rune) continue;
    if (ostrel::ToLowerRune(x.rune) == ostrel::ToLowerRune(y.rune)) continue;
    if (ostrel::ToUpperRune(x.rune) == ostrel::ToUpperRune(y.rune)) continue;
    return false;
  }
  return a.empty() && b.empty();
}

// The value of kind k holding the integer cut to the kind's width.
ostrel::Value CutInteger(ostrel::Kind k, std::int64_t v) {
  using ostrel::Kind;
  switch (k) {
    case Kind::Int8:
      return ostrel::Value(static_cast<signed char>(v));
    case Kind::Int16:
      return ostrel::Value(static_cast<short>(v));
    case Kind::Int32:
      return ostrel::Value::Int32(static_cast<std::int32_t>(v));
    case Kind::Int:
      return ostrel::Value::MachineInt(v);
    case Kind::Uint8:
      return ostrel::Value(static_cast<unsigned char>(v));
    case Kind::Uint16:
      return ostrel::Value(static_cast<unsigned short>(v));
    case Kind::Uint32:
      return ostrel::Value(static_cast<unsigned>(v));
    case Kind::Uint:
      return ostrel::Value::MachineUint(static_cast<std::uint64_t>(v));
    case Kind::Uint64:
      return ostrel::Value(static_cast<std::uint64_t>(v));
    default:
      return ostrel::Value::Int64(v);
  }
}

// One field from one node by the field's representation (the value rule over a field table).
void DecodeField(const ostrel::Field& f, ostrel::Record& rec, const NuboValue& n,
                 bool ignore_case) {
  using ostrel::Kind;
  ostrel::Value cur = f.Get(rec);
  ostrel::Value next;
  switch (cur.kind()) {
    case Kind::Bool:
      next = ostrel::Value(n.BoolDef(false));
      break;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      next = CutInteger(cur.kind(), n.IntDef(0));
      break;
    case Kind::Float32:
      next = ostrel::Value(static_cast<float>(n.DoubleDef(0)));
      break;
    case Kind::Float64:
      next = ostrel::Value(n.DoubleDef(0));
      break;
    case Kind::String:
      next = ostrel::Value(n.StringDef({}));
      break;
    case Kind::Time:
      next = ostrel::Value(n.GoTimeDef(ostrel::Time()));
      break;
    case Kind::Duration:
      next = ostrel::Value(ostrel::Duration(n.IntDef(0)));
      break;
    case Kind::Bytes: {
      ostrel::Bytes b = cur.AsBytes();
      detail::DecodeElement(n, b, ignore_case);
      next = ostrel::Value(std::move(b));
      break;
    }
    case Kind::List: {
      ostrel::List l = cur.AsList();
      detail::DecodeElement(n, l, ignore_case);
      next = ostrel::Value(std::move(l));
      break;
    }
    case Kind::Object:
      // Nested records and typed lists come as views and are filled in place; a shared
      // object is a reference, left as it was.
      if (auto view = cur.As<FieldView>()) view->DecodeFrom(n, ignore_case);
      return;
    default:
      return;  // errors, holders of any value: left as they were
  }
  (void)f.Set(rec, next);  // `next` has the kind of the field's own value, which it takes
}

}  // namespace

void RegisterStdValueFromNuboValue(std::type_index type, StdValueFromNuboValue fn) {
  StdDecoderRegistry& r = StdDecoders();
  ostrel::WriterLock lock(r.mu);
  if (fn) {
    r.fns.insert_or_assign(type, std::move(fn));
  } else {
    r.fns.erase(type);
  }
}

StdValueFromNuboValue FindStdValueFromNuboValue(std::type_index type) {
  StdDecoderRegistry& r = StdDecoders();
  ostrel::ReaderLock lock(r.mu);
  if (r.fns.empty()) return nullptr;
  auto it = r.fns.find(type);
  return it == r.fns.end() ? nullptr : it->second;
}

namespace detail {

ostrel::Value ConvertNode(const NuboValue& n, bool ignore_case) {
  switch (n.Type()) {
    case ValueType::Object: {
      auto m = std::make_shared<ValueMap>();
      FillAnyMap(n, m->items, ignore_case);
      return ostrel::Value(std::move(m));
    }
    case ValueType::Array: {
      ostrel::List l;
      FillAnyList(n, l, ignore_case);
      return ostrel::Value(std::move(l));
    }
    case ValueType::String:
    case ValueType::RawString:
      return ostrel::Value(n.StringDef({}));
    case ValueType::Int:
      return ostrel::Value::Int64(n.IntDef(0));
    case ValueType::Float:
      return ostrel::Value(n.FloatDef(0));
    case ValueType::Double:
      return ostrel::Value(n.DoubleDef(0));
    case ValueType::DateTime:
      return ostrel::Value(n.GoTimeDef(ostrel::Time()));
    case ValueType::Binary:
    case ValueType::Ext:
      return ostrel::Value(ostrel::Bytes::Copy(n.Binary()));
    case ValueType::True:
      return ostrel::Value(true);
    case ValueType::False:
      return ostrel::Value(false);
    default:
      return ostrel::Value();  // Null; NaN and Inf are skipped by the callers
  }
}

// NaN and Inf give no entry and no element.
static bool Skipped(const NuboValue* n) {
  return n && (n->Type() == ValueType::NaN || n->Type() == ValueType::Inf);
}

void FillAnyMap(const NuboValue& n, AnyMap& m, bool ignore_case) {
  for (const strkv& kv : n.Pairs().strkvs()) {
    if (Skipped(kv.V)) continue;
    m.insert_or_assign(std::string(kv.K.view()),
                       kv.V ? ConvertNode(*kv.V, ignore_case) : ostrel::Value());
  }
}

void FillAnyList(const NuboValue& n, ostrel::List& l, bool ignore_case) {
  for (const NuboValue* e : n.Elements()) {
    if (Skipped(e)) continue;
    l.push_back(e ? ConvertNode(*e, ignore_case) : ostrel::Value());
  }
}

void FillStrMap(const NuboValue& n, ostrel::StrMap& m) {
  for (const strkv& kv : n.Pairs().strkvs())
    m.Set(std::string(kv.K.view()), kv.V ? kv.V->StringDef({}) : std::string());
}

void DecodeRecord(const NuboValue& n, ostrel::Record& rec, bool ignore_case) {
  if (n.Type() != ValueType::Object) return;
  std::span<const ostrel::Field> fields = rec.Fields();
  for (const strkv& kv : n.Pairs().strkvs()) {
    std::string_view key = kv.K.view();
    const ostrel::Field* found = nullptr;
    for (const ostrel::Field& f : fields) {
      if (f.name == key || (ignore_case && EqualFoldText(f.name, key))) {
        found = &f;
        break;
      }
    }
    // Private fields are not written by the decoder.
    if (found == nullptr || !found->is_public || kv.V == nullptr) continue;
    DecodeField(*found, rec, *kv.V, ignore_case);
  }
}

bool DecodeObject(const NuboValue& n, ostrel::Object& obj, bool ignore_case, bool registry) {
  if (auto* self = dynamic_cast<NuboValueUnMarshaler*>(&obj)) {
    self->DecodeFromNuboValue(n);
    return true;
  }
  if (registry) {
    if (auto fn = FindStdValueFromNuboValue(typeid(obj))) {
      fn(dynamic_cast<void*>(&obj), n);
      return true;
    }
  }
  if (auto* view = dynamic_cast<FieldView*>(&obj)) {
    view->DecodeFrom(n, ignore_case);
    return true;
  }
  if (auto* rec = dynamic_cast<ostrel::Record*>(&obj)) {
    if (n.Type() != ValueType::Object) return false;
    DecodeRecord(n, *rec, ignore_case);
    return true;
  }
  // The maps that travel in Values are filled in place, as the maps given by reference.
  if (auto* map = dynamic_cast<ValueMap*>(&obj)) {
    if (n.Type() != ValueType::Object) return false;
    FillAnyMap(n, map->items, ignore_case);
    return true;
  }
  if (auto* map = dynamic_cast<ostrel::StrMap*>(&obj)) {
    if (n.Type() != ValueType::Object) return false;
    FillStrMap(n, *map);
    return true;
  }
  return false;
}

}  // namespace detail
}  // namespace lumic
