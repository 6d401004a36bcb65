// Whole documents combined: parsing into an existing handle, deep copies, copying and linking
// children (also by field lists, from query texts and string maps), renaming, removing,
// merging, and filling a node from a native value.
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/strlist.h"
#include "ostrel/strings.h"
#include "ostrel/urlescape.h"

namespace myproj::wrapper {
namespace {

// A deep copy, from a pooled cache of its own or node by node.
ValueRef DeepCopy(const NuboValue* n, bool pooled) {
  if (n == nullptr) return nullptr;
  return pooled ? n->Clone(true) : ValueRef(lumic::clone(n, nullptr));
}

// Calls fn with each non-empty item of a list separated by ";".
template <class F>
void ForEachItem(std::string_view list, F&& fn) {
  for (;;) {
    std::size_t semi = list.find(';');
    std::string_view item = list.substr(0, semi);
    if (!item.empty()) fn(item);
    if (semi == std::string_view::npos) return;
    list.remove_prefix(semi + 1);
  }
}

std::string UnescapeOrEmpty(std::string_view s) {
  auto [text, err] = ostrel::QueryUnescape(s);
  return err ? std::string() : text;
}

}  // namespace

// --- parsing into the handle ---

ostrel::Error SuperValue::JsonParserFromByte(std::string_view json) {
  NuboValue* n = Live();
  auto [doc, err] = lumic::NewValueFromJson(json, true, true);
  if (err) return err;
  n->CopyFrom(doc.get(), nullptr);
  return nullptr;
}

ostrel::Error SuperValue::JsonParserFromFile(const std::string& file_name) {
  Live();
  auto [data, err] = lumic::ReadFile(file_name);
  if (err) return err;
  return JsonParserFromByte(data);
}

ostrel::Error SuperValue::JsonParserFromByte2(std::string_view json, bool, bool) {
  NuboValue* n = Live();
  auto [doc, err] = lumic::NewValueFromJson(json, false, false);
  if (err) return err;
  n->CopyFrom(doc.get(), nullptr);
  return nullptr;
}

// --- copies ---

SuperValue SuperValue::CloneCache(bool use_cache) const {
  return SuperValue(Live()->Clone(use_cache), use_cache);
}

std::int64_t SuperValue::CopyFromCache(const SuperValue& source, bool use_cache) {
  NuboValue* n = Live();
  ValueRef src = source.val_;  // kept alive while this node changes
  if (!src) return 0;
  if (src.get() == n) src = n->Clone(false);
  std::int64_t count = src->Count();
  if (src->Type() == ValueType::Array) {
    if (n->Count() > 0) n->Clear();
    for (std::int64_t i = 0; i < count; i++)
      n->SetIndexValue(-1, DeepCopy(src->ValueByIndex(i), use_cache).get());
    return count;
  }
  for (std::int64_t i = 0; i < count; i++) {
    auto [key, child] = src->Items(i);
    n->SetKeyValue(key, DeepCopy(child, use_cache).get());
  }
  return count;
}

std::int64_t SuperValue::CopyFromIfNotExists(const SuperValue& source) {
  NuboValue* n = Live();
  const NuboValue* src = source.val_.get();
  if (src == nullptr) return 0;
  std::int64_t stored = 0;
  for (std::int64_t i = 0; i < src->Count(); i++) {
    auto [key, child] = src->Items(i);
    if (n->ValueByName(key) != nullptr) continue;
    n->SetKeyValue(key, DeepCopy(child, true).get());
    stored++;
  }
  return stored;
}

std::int64_t SuperValue::CopyFromRef(const SuperValue& source) {
  NuboValue* n = Live();
  const NuboValue* src = source.val_.get();
  if (src == nullptr) return 0;
  std::int64_t count = src->Count();
  for (std::int64_t i = 0; i < count; i++) {
    auto [key, child] = src->Items(i);
    n->SetKeyValue(key, child);
  }
  return count;
}

std::int64_t SuperValue::CopyFromStrMap(const ostrel::StrMap& map) {
  NuboValue* n = Live();
  for (const auto& [key, value] : map.items())
    n->SetKeyString(key, value);
  return static_cast<std::int64_t>(map.size());
}

std::int64_t SuperValue::Write2StrMap(ostrel::StrMap& map) const {
  const NuboValue* n = val_.get();
  if (n == nullptr) return 0;
  for (std::int64_t i = 0; i < n->Count(); i++) {
    auto [key, child] = n->Items(i);
    map.Set(std::string(key), nubovalueToStr(child, {}));
  }
  return 0;
}

std::int64_t SuperValue::CopyFromURLString(std::string_view query) {
  Live();
  std::int64_t stored = 0;
  for (;;) {
    std::size_t amp = query.find('&');
    auto [raw_key, raw_value] = ostrel::Split2Str(query.substr(0, amp), "=");
    std::string key = UnescapeOrEmpty(raw_key);
    if (!key.empty()) {
      SetKeyValues(key, UnescapeOrEmpty(raw_value));
      stored++;
    }
    if (amp == std::string_view::npos) return stored;
    query.remove_prefix(amp + 1);
  }
}

// --- field lists ---

std::int64_t SuperValue::CopyFromByFields(const SuperValue& source, std::string_view fields) {
  NuboValue* n = Live();
  const NuboValue* src = source.val_.get();
  if (src == nullptr) return 0;
  std::int64_t stored = 0;
  ForEachItem(fields, [&](std::string_view item) {
    auto [dst_part, src_key] = ostrel::Split2Str(item, "=");
    std::string_view dst = ostrel::Trim(dst_part);
    if (dst.empty()) return;
    NuboValue* child = src->ValueByName(src_key.empty() ? dst : src_key);
    if (child == nullptr) return;
    n->SetKeyValue(dst, child);
    stored++;
  });
  return stored;
}

std::int64_t SuperValue::RenameByFields(std::string_view fields) {
  NuboValue* n = Live();
  std::int64_t moved = 0;
  ForEachItem(fields, [&](std::string_view item) {
    auto [old_part, new_key] = ostrel::Split2Str(item, "=");
    std::string old_key(ostrel::Trim(old_part));
    ValueRef child(n->ValueByName(old_key));
    if (!child || new_key == old_key) return;  // renaming to itself changes nothing
    n->SetKeyValue(new_key, child.get());
    n->RemoveKey(old_key);
    moved++;
  });
  return moved;
}

std::int64_t SuperValue::RemoveFields(std::string_view fields) {
  NuboValue* n = val_.get();
  if (n == nullptr) return 0;
  std::int64_t count = 0;
  goutils::utils::RangeStringSep2(
      fields,
      [&](int, std::string_view name) {
        if (!name.empty()) {
          n->RemoveKey(name);
          count++;
        }
        return true;
      },
      ',', ';');
  return count;
}

// --- merging ---

void SuperValue::MergeWith(const SuperValue& other, const SVMergeFunc& fn) {
  NuboValue* n = Live();
  lumic::MergeFunc node_fn;
  if (fn) {
    node_fn = [&fn](std::string_view path, NuboValue* u, NuboValue* v) {
      SuperValue old_value{ValueRef(u)};
      SuperValue new_value{ValueRef(v)};
      return fn(path, old_value, new_value);
    };
  }
  n->MergeWith(other.val_.get(), node_fn);
}

void SuperValue::Merge(const SuperValue& other) {
  Live()->MergeWith(other.val_.get(), [](std::string_view, NuboValue* u, NuboValue* v) {
    bool objects = u->Type() == ValueType::Object && v != nullptr && v->Type() == ValueType::Object;
    return objects ? lumic::MergeOpMerge : lumic::MergeOpReplace;
  });
}

// --- filling from native values ---

void SuperValue::FromRecord(const ostrel::Record& rec) {
  NuboValue* n = Live();
  for (const ostrel::Field& f : rec.Fields()) {
    ostrel::Value v = f.Get(rec);
    switch (v.kind()) {
      case ostrel::Kind::Bool:
        n->SetKeyBool(f.name, v.AsBool());
        break;
      case ostrel::Kind::Float32:
        n->SetKeyFloat(f.name, static_cast<float>(v.AsFloat()));
        break;
      case ostrel::Kind::Float64:
        n->SetKeyDouble(f.name, v.AsFloat());
        break;
      case ostrel::Kind::String:
        n->SetKeyString(f.name, v.AsString());
        break;
      case ostrel::Kind::Duration:
        n->SetKeyInt(f.name, static_cast<std::int64_t>(v.AsDuration().count()));
        break;
      default:
        if (v.IsSigned()) {
          n->SetKeyInt(f.name, v.AsInt());
        } else if (v.IsUnsigned()) {
          n->SetKeyInt(f.name, static_cast<std::int64_t>(v.AsUint()));
        } else if (f.is_public) {
          lumic::SetKeyvalue(n, f.name, v, n->ValueCache());
        }
    }
  }
}

void SuperValue::FromDynamic(const ostrel::Value& value) {
  NuboValue* n = Live();
  switch (value.kind()) {
    case ostrel::Kind::String:
      n->SetString(value.AsString());
      return;
    case ostrel::Kind::List: {
      const ostrel::List& list = value.AsList();
      for (std::size_t i = 0; i < list.size(); i++)
        lumic::SetIndexvalue(n, static_cast<std::int64_t>(i), list[i], n->ValueCache());
      return;
    }
    case ostrel::Kind::Uint:
    case ostrel::Kind::Uint8:
    case ostrel::Kind::Uint64:
      n->SetInt(static_cast<std::int64_t>(value.AsUint()));
      return;
    case ostrel::Kind::Object:
      if (auto map = value.As<ostrel::StrMap>()) {
        for (const auto& [k, v] : map->items())
          n->SetKeyString(k, v);
      } else if (auto rec = value.As<ostrel::Record>()) {
        FromRecord(*rec);
      }
      return;
    default:
      return;  // nothing, signed integers, floats, bools, ...
  }
}

}  // namespace myproj::wrapper
