// Deep copies of nodes (into a cache or node by node), copying and appending in place,
// merging a second document into a first, and deep equality.
#include <cstring>
#include <string>
#include <vector>

#include "lumic/value.h"
#include "ostrel/unicode.h"

namespace lumic {
namespace {

bool IsCopiedContainer(ValueType k) {
  return k == ValueType::Object || k == ValueType::Array;
}

bool IsComparedNumberKind(ValueType k) {
  return k == ValueType::Int || k == ValueType::Float || k == ValueType::Double;
}

bool IsComparedTextKind(ValueType k) {
  return k == ValueType::String || k == ValueType::RawString;
}

// Copies what a node of kind k holds besides its children: the scalar slot, or the text or
// bytes (an Ext node's bytes begin with its type byte).
void CopyPayload(const NuboValue* from, NuboValue* to) {
  switch (from->Type()) {
    case ValueType::Int:
    case ValueType::Float:
    case ValueType::Double:
    case ValueType::DateTime:
      to->PutInt(from->IntSlot());  // all 64 bits of the slot, whatever it holds
      break;
    case ValueType::String:
    case ValueType::RawString:
    case ValueType::Binary:
    case ValueType::Ext:
      to->PutTextCopy(from->Text());
      break;
    default:
      break;
  }
}

// A container deeper than kMaxDepth is copied as a Null node, as the writers write it.
NuboValue* CloneAt(const NuboValue* n, ValueCache* cache, int depth) {
  if (n == nullptr) return nullptr;
  ValueType kind = n->Type();
  if (n->ReadOnly() && kind != ValueType::Null) return const_cast<NuboValue*>(n);
  if (IsCopiedContainer(kind) && depth > kMaxDepth) return getValue(ValueType::Null, cache);
  NuboValue* c = getValue(kind, cache);
  if (cache == nullptr && IsCopiedContainer(kind)) c->Reset(kind);  // room for 8 children
  c->SetExtTypeByte(n->ExtType());
  if (kind == ValueType::Object) {
    for (const strkv& kv : n->Pairs().strkvs())
      c->AddPair(KeyText::Copy(kv.K.view()), CloneAt(kv.V, cache, depth + 1));
  } else if (kind == ValueType::Array) {
    for (const NuboValue* e : n->Elements())
      c->AddElement(CloneAt(e, cache, depth + 1));
  } else {
    CopyPayload(n, c);
  }
  return c;
}

bool EqualAt(const NuboValue* a, const NuboValue* b, int depth) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a == b) return true;
  ValueType ka = a->Type();
  ValueType kb = b->Type();
  if (ka != kb) {
    if (IsComparedTextKind(ka) && IsComparedTextKind(kb))
      return ostrel::EqualFold(a->StringDef({}), b->StringDef({}));
    if (IsComparedNumberKind(ka) && IsComparedNumberKind(kb))
      return a->DoubleDef(0) == b->DoubleDef(0);
    return false;
  }
  switch (ka) {
    case ValueType::Object: {
      const auto& pa = a->Pairs().strkvs();
      const auto& pb = b->Pairs().strkvs();
      if (pa.size() != pb.size()) return false;
      if (depth >= kMaxDepth && !pa.empty()) return false;  // too deep to tell
      for (std::size_t i = 0; i < pa.size(); i++) {
        if (pa[i].K.view() != pb[i].K.view() || !EqualAt(pa[i].V, pb[i].V, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case ValueType::Array: {
      auto ea = a->Elements();
      auto eb = b->Elements();
      if (ea.size() != eb.size()) return false;
      if (depth >= kMaxDepth && !ea.empty()) return false;
      for (std::size_t i = 0; i < ea.size(); i++) {
        if (!EqualAt(ea[i], eb[i], depth + 1)) return false;
      }
      return true;
    }
    case ValueType::String:
    case ValueType::RawString:
    case ValueType::Binary:
    case ValueType::Ext:
      return a->Text() == b->Text();
    case ValueType::Int:
    case ValueType::Double:
    case ValueType::DateTime:
      return a->IntSlot() == b->IntSlot();
    case ValueType::Float: {
      float fa = a->FloatSlot();
      float fb = b->FloatSlot();
      return std::memcmp(&fa, &fb, sizeof fa) == 0;
    }
    default:
      return true;  // Null, True, False, NaN, Inf
  }
}

// Appends the elements of o that equal no element n held before.
void MergeArrays(NuboValue* n, const NuboValue* o) {
  std::size_t before = n->Elements().size();
  std::size_t count = o->Elements().size();
  for (std::size_t i = 0; i < count; i++) {
    const NuboValue* e = o->Elements()[i];
    bool known = false;
    for (std::size_t j = 0; j < before && !known; j++)
      known = EqualAt(n->Elements()[j], e, 0);
    if (!known) n->AddElement(clone(e, nullptr));
  }
}

void MergeObjects(std::string& path, NuboValue* n, const NuboValue* o, const MergeFunc& fn,
                  int depth) {
  if (depth > kMaxDepth) return;
  std::size_t count = o->Pairs().size();
  for (std::size_t i = 0; i < count; i++) {
    const strkv& kv = o->Pairs().strkvs()[i];
    std::string_view key = kv.K.view();
    NuboValue* v = kv.V;
    NuboValue* u = n->Pairs().ValueByName(key);
    if (u == nullptr) {  // no such pair, or one holding a null reference
      n->SetKeyValue(key, clone(v, nullptr));
      continue;
    }
    MergeOp op = MergeOpMerge;
    std::size_t path_len = path.size();
    if (fn) {
      if (!path.empty()) path += '/';
      path.append(key);
      op = fn(path, u, v);
    }
    if (op == MergeOpMerge) {
      if (u->Type() == ValueType::Object) {
        if (v != nullptr && v->Type() == ValueType::Object) MergeObjects(path, u, v, fn, depth + 1);
      } else if (u->Type() == ValueType::Array) {
        if (v != nullptr && v->Type() == ValueType::Array) MergeArrays(u, v);
      } else {
        // The old value and the new one, paired up in an Array.
        NuboValue* old_copy = clone(u, nullptr);
        NuboValue* new_copy = clone(v, nullptr);
        NuboValue* pair = u;
        if (u->ReadOnly()) {
          pair = getValue(ValueType::Array, nullptr);
        } else {
          u->Reset(ValueType::Array);
        }
        pair->AddElement(old_copy);
        pair->AddElement(new_copy);
        if (pair != u) n->SetKeyValue(key, pair);
      }
    } else if (op == MergeOpReplace) {
      NuboValue* copy = clone(v, nullptr);
      u->Reset(ValueType::Null);  // holders of the old node see it emptied
      n->SetKeyValue(key, copy);
    }
    path.resize(path_len);
  }
}

}  // namespace

NuboValue* clone(const NuboValue* n, ValueCache* cache) {
  return CloneAt(n, cache, 0);
}

ValueRef NuboValue::Clone(bool use_cache) const {
  if (ReadOnly() && type_ != ValueType::Null) return ValueRef(const_cast<NuboValue*>(this));
  if (!use_cache) return ValueRef(clone(this, nullptr));
  CacheLease lease(getCache());
  return ValueRef(clone(this, lease.get()));
}

void NuboValue::CopyFrom(const NuboValue* source, lumic::ValueCache* cache) {
  if (ReadOnly() || source == nullptr || source == this) return;
  // The copies are made before this node is reset, as source may lie below it.
  ValueType kind = source->type_;
  std::uint8_t ext = source->ext_;
  auto slot = source->simple_;
  std::vector<NuboValue*> elements;
  std::vector<strkv> pairs;
  std::string text;
  if (kind == ValueType::Array) {
    elements.reserve(source->farr_.size());
    for (const NuboValue* e : source->farr_)
      elements.push_back(CloneAt(e, ValueCache(), 1));
  } else if (kind == ValueType::Object) {
    lumic::ValueCache* into = cache ? cache : ValueCache();
    pairs.reserve(source->fobject_.kvs_.size());
    for (const strkv& kv : source->fobject_.kvs_)
      pairs.push_back(strkv{KeyText::Copy(kv.K.view()), CloneAt(kv.V, into, 1)});
  } else {
    text.assign(source->str_);
  }
  Reset(kind);
  ext_ = ext;
  simple_ = slot;
  if (kind == ValueType::Array) {
    farr_.reserve(elements.size());
    for (NuboValue* e : elements)
      AddElement(e);
  } else if (kind == ValueType::Object) {
    for (strkv& kv : pairs)
      AddPair(std::move(kv.K), kv.V);
  } else if (!text.empty()) {
    PutTextCopy(text);
  }
}

void NuboValue::AddFrom(const NuboValue* source, lumic::ValueCache* cache) {
  if (ReadOnly() || source == nullptr) return;
  if (type_ == ValueType::Object && source->type_ == ValueType::Object) {
    lumic::ValueCache* into = cache ? cache : ValueCache();
    std::size_t count = source->fobject_.kvs_.size();  // source may be this node
    for (std::size_t i = 0; i < count; i++) {
      const strkv& kv = source->fobject_.kvs_[i];
      KeyText key = KeyText::Copy(kv.K.view());
      NuboValue* copy = CloneAt(kv.V, into, 1);
      AddPair(std::move(key), copy);
    }
  } else if (type_ == ValueType::Array && source->type_ == ValueType::Array) {
    std::size_t count = source->farr_.size();
    for (std::size_t i = 0; i < count; i++) {
      NuboValue* copy = CloneAt(source->farr_[i], ValueCache(), 1);
      AddElement(copy);
    }
  }
}

void NuboValue::MergeWith(const NuboValue* other, const MergeFunc& fn) {
  if (other == nullptr || other->type_ != type_) return;
  if (type_ == ValueType::Array) {
    MergeArrays(this, other);
  } else if (type_ == ValueType::Object) {
    std::string path;
    path.reserve(16);
    MergeObjects(path, this, other, fn, 0);
  }
}

bool NuboValue::Equal(const NuboValue* other) const {
  return EqualAt(this, other, 0);
}

}  // namespace lumic
