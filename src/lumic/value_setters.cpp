// Setters of a node: scalars, children by key and by index, insertion, attaching existing
// nodes, and ForcePath, which builds a path of Objects.
#include <cstring>

#include "Tessaly/numparse.h"
#include "lumic/value.h"

namespace lumic {

// --- scalars ---

void NuboValue::SetInt(std::int64_t v) {
  if (ReadOnly()) return;
  if (type_ != ValueType::Int) Reset(ValueType::Int);
  flags_ &= static_cast<std::uint8_t>(~kAlt);
  u_.i = v;
}

void NuboValue::SetFloat(float v) {
  if (ReadOnly()) return;
  if (type_ != ValueType::Float) Reset(ValueType::Float);
  u_.f = v;
}

void NuboValue::SetDouble(double v) {
  if (ReadOnly()) return;
  if (type_ != ValueType::Double) Reset(ValueType::Double);
  u_.d = v;
}

void NuboValue::SetString(std::string_view v) {
  if (ReadOnly()) return;
  if (type_ != ValueType::String) {
    std::string keep(v);  // v may view the text that the reset drops
    Reset(ValueType::String);
    PutTextCopy(keep);
    return;
  }
  PutTextCopy(v);
}

void NuboValue::SetBool(bool v) {
  if (ReadOnly()) return;
  ValueType kind = v ? ValueType::True : ValueType::False;
  if (type_ != kind) Reset(kind);
}

void NuboValue::SetTime(ostrel::Time t) {
  if (ReadOnly()) return;
  if (type_ != ValueType::DateTime) Reset(ValueType::DateTime);
  SetTimeSlot(t);
}

void NuboValue::SetDayTime(TDateTime d) {
  SetTime(d.ToTime());
}

// --- children by key ---

NuboValue* NuboValue::SetKeyCached(std::string_view key, ValueType kind, lumic::ValueCache* cache) {
  if (ReadOnly()) return Orphan(kind);
  std::int64_t index;
  if (type_ == ValueType::Array && tessaly::TryParseInt64(key, index) && index != -1) {
    return SetIndexCached(index, kind, cache);
  }
  std::string keep;
  if (type_ != ValueType::Object) {
    keep.assign(key);  // the key may view the text that the reset drops
    key = keep;
    Reset(ValueType::Object);
  }
  std::int64_t i = Pairs().indexByName(key);
  if (i < 0) return AddPair(KeyText::Copy(key), getValue(kind, cache));
  strkv& kv = u_.kvs[i];
  if (kv.V == nullptr || kv.V->ReadOnly()) {
    NuboValue* n = getValue(kind, cache);
    NuboValue* old = kv.V;
    kv.V = n;
    Link(n);
    Unlink(old);
    return n;
  }
  if (kv.V->type_ != kind) kv.V->Reset(kind);
  return kv.V;
}

void NuboValue::SetKeyString(std::string_view key, std::string_view v) {
  SetKey(key, ValueType::String)->SetString(v);
}

void NuboValue::SetKeyInt(std::string_view key, std::int64_t v) {
  SetKey(key, ValueType::Int)->SetInt(v);
}

void NuboValue::SetKeyFloat(std::string_view key, float v) {
  SetKey(key, ValueType::Float)->SetFloat(v);
}

void NuboValue::SetKeyDouble(std::string_view key, double v) {
  SetKey(key, ValueType::Double)->SetDouble(v);
}

void NuboValue::SetKeyTime(std::string_view key, ostrel::Time v) {
  SetKey(key, ValueType::DateTime)->SetTime(v);
}

void NuboValue::SetKeyBool(std::string_view key, bool v) {
  SetKeyValue(key, SharedValue(v ? ValueType::True : ValueType::False));
}

void NuboValue::SetKeyValue(std::string_view key, NuboValue* node) {
  if (ReadOnly()) return;
  std::int64_t index;
  if (type_ == ValueType::Array && tessaly::TryParseInt64(key, index) && index != -1) {
    SetIndexValue(index, node);
    return;
  }
  std::string keep;
  if (type_ != ValueType::Object) {
    keep.assign(key);
    key = keep;
    Reset(ValueType::Object);
  }
  std::int64_t i = Pairs().indexByName(key);
  if (i < 0) {
    AddPair(KeyText::Copy(key), node);
    return;
  }
  strkv& kv = u_.kvs[i];
  NuboValue* old = kv.V;
  Link(node);  // before the old one goes: it may be the same node
  kv.V = node;
  Unlink(old);
}

// --- children by index ---

NuboValue* NuboValue::SetIndexCached(std::int64_t index, ValueType kind, lumic::ValueCache* cache) {
  if (ReadOnly()) return Orphan(kind);
  if (type_ != ValueType::Array) Reset(ValueType::Array);
  if (index < 0 || index >= Count()) return AddElement(getValue(kind, cache));
  NuboValue* e = u_.elems[index];
  if (e != nullptr && e->type_ == kind) return e;
  if (e != nullptr && !e->ReadOnly()) {
    e->Reset(kind);
    return e;
  }
  NuboValue* n = (e != nullptr && IsSharedKind(kind)) ? SharedValue(kind) : getValue(kind, cache);
  u_.elems[index] = n;
  Link(n);
  Unlink(e);
  return n;
}

void NuboValue::SetIndexString(std::int64_t index, std::string_view v) {
  SetIndex(index, ValueType::String)->SetString(v);
}

void NuboValue::SetIndexInt(std::int64_t index, std::int64_t v) {
  SetIndex(index, ValueType::Int)->SetInt(v);
}

void NuboValue::SetIndexFloat(std::int64_t index, float v) {
  SetIndex(index, ValueType::Float)->SetFloat(v);
}

void NuboValue::SetIndexDouble(std::int64_t index, double v) {
  SetIndex(index, ValueType::Double)->SetDouble(v);
}

void NuboValue::SetIndexTime(std::int64_t index, ostrel::Time v) {
  SetIndex(index, ValueType::DateTime)->SetTime(v);
}

void NuboValue::SetIndexBool(std::int64_t index, bool v) {
  SetIndex(index, v ? ValueType::True : ValueType::False);
}

void NuboValue::SetIndexValue(std::int64_t index, NuboValue* node) {
  if (ReadOnly()) return;
  if (type_ != ValueType::Array) Reset(ValueType::Array);
  if (index < 0 || index >= Count()) {
    AddElement(node);
    return;
  }
  NuboValue* old = u_.elems[index];
  Link(node);
  u_.elems[index] = node;
  Unlink(old);
}

NuboValue* NuboValue::InsertValue(std::int64_t index, ValueType kind) {
  if (ReadOnly()) return Orphan(kind);
  if (type_ != ValueType::Array) Reset(ValueType::Array);
  NuboValue* n = IsSharedKind(kind) ? SharedValue(kind) : getValue(kind, nullptr);
  if (index < 0) index = 0;
  GrowList(sizeof(NuboValue*));
  if (index < Count()) {
    std::memmove(u_.elems + index + 1, u_.elems + index, (n_ - index) * sizeof(NuboValue*));
    u_.elems[index] = n;
  } else {
    u_.elems[n_] = n;
  }
  n_++;
  Link(n);
  return n;
}

// --- paths ---

NuboValue* NuboValue::ForcePath(ValueType kind, std::span<const std::string_view> segments) {
  if (segments.empty()) return this;
  NuboValue* c = this;
  for (std::size_t s = 0; s + 1 < segments.size(); s++) {
    std::string_view seg = segments[s];
    NuboValue* child = c->ValueByName(seg);
    if (child && (child->type_ == ValueType::Object || child->type_ == ValueType::Array)) {
      c = child;
      continue;
    }
    if (c->ReadOnly()) {
      c = Orphan(ValueType::Object);  // the rest of the path is built where nothing sees it
      continue;
    }
    if (c->type_ == ValueType::Array) {
      std::int64_t index;
      if (!tessaly::TryParseInt64(seg, index)) index = -1;
      if (index >= 0) {
        c = c->SetIndexCached(index, ValueType::Object, c->ValueCache());
        continue;
      }
    }
    if (c->type_ != ValueType::Object) c->Reset(ValueType::Object);
    c = c->SetKeyCached(seg, ValueType::Object, c->ValueCache());
  }
  return c->SetKeyCached(segments.back(), kind, c->ValueCache());
}

}  // namespace lumic
