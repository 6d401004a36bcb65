// Deep copies of nodes (into a cache or node by node), copying and appending in place,
// merging a second document into a first, and deep equality.
#include <cstring>
#include <memory>
#include <new>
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

// Storage for the copies one operation makes outside any document's cache: an arena of its
// own, taken when first needed, which lives as long as any of its nodes.
class CopyArena {
 public:
  ValueCache* get() {
    if (!lease_) {
      lease_ = std::make_unique<CacheLease>(getCache());
      lease_->get()->NoRoot();
    }
    return lease_->get();
  }

 private:
  std::unique_ptr<CacheLease> lease_;
};

// A key for a list in the cache's storage: inline, or a view of a copy there.
KeyText CacheKey(std::string_view k, ValueCache* cache) {
  if (k.size() <= 15) return KeyText::View(k);
  auto* copy = static_cast<char*>(cache->Alloc(k.size(), 1));
  std::memcpy(copy, k.data(), k.size());
  return KeyText::View({copy, k.size()});
}

// Copies what a node holds besides its children: the scalar slot, or the text or bytes (an
// Ext node's bytes begin with its type byte); into the cache's storage when there is one.
void CopyPayload(const NuboValue* from, NuboValue* to, ValueCache* cache) {
  switch (from->Type()) {
    case ValueType::Int:
    case ValueType::Float:
    case ValueType::Double:
    case ValueType::DateTime:
      to->CopyScalar(*from);
      break;
    case ValueType::String:
    case ValueType::RawString:
    case ValueType::Binary:
    case ValueType::Ext: {
      std::string_view t = from->Text();
      if (cache == nullptr || t.size() <= 12) {
        to->PutTextCopy(t);
      } else {
        auto* copy = static_cast<char*>(cache->Alloc(t.size(), 1));
        std::memcpy(copy, t.data(), t.size());
        to->PutTextView({copy, t.size()});
      }
      break;
    }
    default:
      break;
  }
}

// A container deeper than kMaxDepth is copied as a Null node, as the writers write it. With
// a cache the lists are made in its storage, of exactly their entries.
NuboValue* CloneAt(const NuboValue* n, ValueCache* cache, int depth) {
  if (n == nullptr) return nullptr;
  ValueType kind = n->Type();
  if (n->ReadOnly() && kind != ValueType::Null) return const_cast<NuboValue*>(n);
  if (IsCopiedContainer(kind) && depth > kMaxDepth) return getValue(ValueType::Null, cache);
  NuboValue* c = getValue(kind, cache);
  c->SetExtTypeByte(n->ExtType());
  if (kind == ValueType::Object) {
    std::span<const strkv> from = n->PairList();
    if (cache != nullptr) {
      auto* kvs = static_cast<strkv*>(cache->Alloc(from.size() * sizeof(strkv), alignof(strkv)));
      for (std::size_t i = 0; i < from.size(); i++) {
        new (&kvs[i])
            strkv{CacheKey(from[i].K.view(), cache), CloneAt(from[i].V, cache, depth + 1)};
      }
      c->AdoptPairs(kvs, static_cast<std::uint32_t>(from.size()));
    } else {
      for (const strkv& kv : from)
        c->AddPair(KeyText::Copy(kv.K.view()), CloneAt(kv.V, cache, depth + 1));
    }
  } else if (kind == ValueType::Array) {
    std::span<NuboValue* const> from = n->Elements();
    if (cache != nullptr) {
      auto** elems = static_cast<NuboValue**>(
          cache->Alloc(from.size() * sizeof(NuboValue*), alignof(NuboValue*)));
      for (std::size_t i = 0; i < from.size(); i++)
        elems[i] = CloneAt(from[i], cache, depth + 1);
      c->AdoptElements(elems, static_cast<std::uint32_t>(from.size()));
    } else {
      for (const NuboValue* e : from)
        c->AddElement(CloneAt(e, cache, depth + 1));
    }
  } else {
    CopyPayload(n, c, cache);
  }
  return c;
}

// A copy outside any document: containers in an arena of their own, scalars by themselves.
NuboValue* CloneOutside(const NuboValue* n, int depth, CopyArena& arena) {
  if (n != nullptr && IsCopiedContainer(n->Type())) return CloneAt(n, arena.get(), depth);
  return CloneAt(n, nullptr, depth);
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
      std::span<const strkv> pa = a->PairList();
      std::span<const strkv> pb = b->PairList();
      if (pa.size() != pb.size()) return false;
      if (depth >= kMaxDepth && !pa.empty()) return false;  // too deep to tell
      for (std::size_t i = 0; i < pa.size(); i++) {
        if (!pa[i].K.SameBytes(pb[i].K) && pa[i].K.view() != pb[i].K.view()) return false;
        if (!EqualAt(pa[i].V, pb[i].V, depth + 1)) return false;
      }
      return true;
    }
    case ValueType::Array: {
      std::span<NuboValue* const> ea = a->Elements();
      std::span<NuboValue* const> eb = b->Elements();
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
      return a->IntSlot() == b->IntSlot() && a->IsUnsigned() == b->IsUnsigned();
    case ValueType::Double:
      return a->IntSlot() == b->IntSlot();
    case ValueType::DateTime: {
      ostrel::Time ta = a->TimeSlot(ostrel::Location::UTC());
      ostrel::Time tb = b->TimeSlot(ostrel::Location::UTC());
      return ta.Unix() == tb.Unix() && ta.Nanosecond() == tb.Nanosecond();
    }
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
void MergeArrays(NuboValue* n, const NuboValue* o, CopyArena& arena) {
  std::size_t before = n->Elements().size();
  std::size_t count = o->Elements().size();
  for (std::size_t i = 0; i < count; i++) {
    const NuboValue* e = o->Elements()[i];
    bool known = false;
    for (std::size_t j = 0; j < before && !known; j++)
      known = EqualAt(n->Elements()[j], e, 0);
    if (!known) n->AddElement(CloneAt(e, arena.get(), 0));
  }
}

void MergeObjects(std::string& path, NuboValue* n, const NuboValue* o, const MergeFunc& fn,
                  int depth, CopyArena& arena) {
  if (depth > kMaxDepth) return;
  std::size_t count = o->PairList().size();
  for (std::size_t i = 0; i < count; i++) {
    const strkv& kv = o->PairList()[i];
    std::string_view key = kv.K.view();
    NuboValue* v = kv.V;
    NuboValue* u = n->Pairs().ValueByName(key);
    if (u == nullptr) {  // no such pair, or one holding a null reference
      n->SetKeyValue(key, CloneAt(v, arena.get(), 0));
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
        if (v != nullptr && v->Type() == ValueType::Object) {
          MergeObjects(path, u, v, fn, depth + 1, arena);
        }
      } else if (u->Type() == ValueType::Array) {
        if (v != nullptr && v->Type() == ValueType::Array) MergeArrays(u, v, arena);
      } else {
        // The old value and the new one, paired up in an Array.
        NuboValue* old_copy = CloneAt(u, arena.get(), 0);
        NuboValue* new_copy = CloneAt(v, arena.get(), 0);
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
      NuboValue* copy = CloneAt(v, arena.get(), 0);
      u->Reset(ValueType::Null);  // holders of the old node see it emptied
      n->SetKeyValue(key, copy);
    }
    path.resize(path_len);
  }
}

}  // namespace

NuboValue* clone(const NuboValue* n, ValueCache* cache) {
  if (cache != nullptr) return CloneAt(n, cache, 0);
  if (n != nullptr && IsCopiedContainer(n->Type())) {
    // An arena of its own that nothing holds yet: the caller's reference to the copy will.
    ValueCache* arena = getCache();
    arena->NoRoot();
    return CloneAt(n, arena, 0);
  }
  return CloneAt(n, nullptr, 0);
}

ValueRef NuboValue::Clone(bool use_cache) const {
  if (ReadOnly() && type_ != ValueType::Null) return ValueRef(const_cast<NuboValue*>(this));
  if (!use_cache) return ValueRef(clone(this, nullptr));
  CacheLease lease(getCache());
  return ValueRef(clone(this, lease.get()));
}

void NuboValue::CopyScalar(const NuboValue& from) {
  if (from.HoldsText() || from.IsContainer()) return;
  u_ = from.u_;
  n_ = from.n_;
  flags_ = static_cast<std::uint8_t>((flags_ & ~kAlt) | (from.flags_ & kAlt));
}

void NuboValue::ShareFrom(const NuboValue& src) {
  ext_ = src.ext_;
  if (src.HoldsText()) {
    PutTextCopy(src.Text());
  } else {
    CopyScalar(src);
  }
  for (const strkv& kv : src.PairList())
    AddPair(KeyText::Copy(kv.K.view()), kv.V);
  for (NuboValue* e : src.Elements())
    AddElement(e);
}

void NuboValue::CopyFrom(const NuboValue* source, lumic::ValueCache* cache) {
  if (ReadOnly() || source == nullptr || source == this) return;
  // The copies are made before this node is reset, as source may lie below it.
  ValueType kind = source->type_;
  std::uint8_t ext = source->ext_;
  CopyArena arena;
  std::vector<NuboValue*> elements;
  std::vector<strkv> pairs;
  std::string text;
  if (kind == ValueType::Array) {
    lumic::ValueCache* into = ValueCache();
    elements.reserve(source->n_);
    for (const NuboValue* e : source->Elements())
      elements.push_back(into ? CloneAt(e, into, 1) : CloneOutside(e, 1, arena));
  } else if (kind == ValueType::Object) {
    lumic::ValueCache* into = cache ? cache : ValueCache();
    pairs.reserve(source->n_);
    for (const strkv& kv : source->PairList()) {
      pairs.push_back(strkv{KeyText::Copy(kv.K.view()),
                            into ? CloneAt(kv.V, into, 1) : CloneOutside(kv.V, 1, arena)});
    }
  } else {
    text.assign(source->Text());
  }
  Reset(kind);
  ext_ = ext;
  if (kind == ValueType::Array) {
    for (NuboValue* e : elements)
      AddElement(e);
  } else if (kind == ValueType::Object) {
    for (strkv& kv : pairs)
      AddPair(kv.K, kv.V);
  } else if (HoldsText()) {
    PutTextCopy(text);
  } else {
    CopyScalar(*source);
  }
}

void NuboValue::AddFrom(const NuboValue* source, lumic::ValueCache* cache) {
  if (ReadOnly() || source == nullptr) return;
  CopyArena arena;
  if (type_ == ValueType::Object && source->type_ == ValueType::Object) {
    lumic::ValueCache* into = cache ? cache : ValueCache();
    std::size_t count = source->n_;  // source may be this node
    for (std::size_t i = 0; i < count; i++) {
      const strkv& kv = source->u_.kvs[i];
      KeyText key = KeyText::Copy(kv.K.view());
      NuboValue* copy = into ? CloneAt(kv.V, into, 1) : CloneOutside(kv.V, 1, arena);
      AddPair(key, copy);
    }
  } else if (type_ == ValueType::Array && source->type_ == ValueType::Array) {
    lumic::ValueCache* into = ValueCache();
    std::size_t count = source->n_;
    for (std::size_t i = 0; i < count; i++) {
      const NuboValue* e = source->u_.elems[i];
      AddElement(into ? CloneAt(e, into, 1) : CloneOutside(e, 1, arena));
    }
  }
}

void NuboValue::MergeWith(const NuboValue* other, const MergeFunc& fn) {
  if (other == nullptr || other->type_ != type_) return;
  CopyArena arena;
  if (type_ == ValueType::Array) {
    MergeArrays(this, other, arena);
  } else if (type_ == ValueType::Object) {
    std::string path;
    path.reserve(16);
    MergeObjects(path, this, other, fn, 0, arena);
  }
}

bool NuboValue::Equal(const NuboValue* other) const {
  return EqualAt(this, other, 0);
}

}  // namespace lumic
