// Listings of a document: filtered and sorted iteration, subsets by key lists, search of a
// record by a field, CSV text, and JSON files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/trystrtotime.h"

namespace myproj::wrapper {
namespace {

// Calls fn(key, child) for each child whose key followed by ";" occurs in the key list (";"
// appended when missing), until fn answers false; answers the calls made.
template <class F>
std::int64_t RangeKeyList(const NuboValue* n, std::string_view keys, F&& fn) {
  if (n == nullptr || keys.empty()) return 0;
  std::string list(keys);
  if (list.back() != ';') list += ';';
  std::int64_t calls = 0;
  std::string key;
  for (std::int64_t i = 0; i < n->Count(); i++) {
    auto [key_view, child] = n->Items(i);
    key.assign(key_view);
    key += ';';
    if (list.find(key) == std::string::npos) continue;
    key.pop_back();
    calls++;
    if (!fn(key, child)) break;
  }
  return calls;
}

}  // namespace

void SuperValue::SortAndRange(const FilterFunc& filter, const LessFunc& less,
                              const RangeFunc& visit) const {
  const NuboValue* n = val_.get();
  if (n == nullptr) return;
  std::vector<SKV> entries;
  entries.reserve(static_cast<std::size_t>(n->Count()));
  for (std::int64_t i = 0; i < n->Count(); i++) {
    auto [key, child] = n->Items(i);
    entries.push_back(SKV{std::string(key), SuperValue(ValueRef(child))});
  }
  if (filter) {
    std::erase_if(entries, [&](const SKV& e) { return !filter(e.Key, e.Val); });
  }
  if (less) {
    // Stable: an order callback need not be a strict weak order.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const SKV& a, const SKV& b) { return less(a.Key, a.Val, b.Key, b.Val); });
  }
  if (!visit) return;
  for (SKV& e : entries) {
    if (!visit(e.Key, e.Val)) return;
  }
}

std::int64_t SuperValue::RangeFields(std::string_view keys, const RangeFunc& fn) const {
  return RangeKeyList(val_.get(), keys, [&](const std::string& key, NuboValue* child) {
    SuperValue handle{ValueRef(child)};
    return fn(key, handle);
  });
}

std::int64_t SuperValue::RangeFieldsStrV(
    std::string_view keys,
    const std::function<bool(std::string_view key, const std::string& text)>& fn) const {
  return RangeKeyList(val_.get(), keys, [&](const std::string& key, const NuboValue* child) {
    return fn(key, child ? child->StringDef({}) : std::string());
  });
}

bool SuperValue::IfAllFieldsIsEmpty(std::string_view keys) const {
  bool all_empty = true;
  RangeFieldsStrV(keys, [&](std::string_view, const std::string& text) {
    all_empty = text.empty();
    return all_empty;
  });
  return all_empty;
}

bool SuperValue::IfOneOfFieldsIsEmpty(std::string_view keys) const {
  bool found = false;
  std::int64_t visited = RangeFieldsStrV(keys, [&](std::string_view, const std::string& text) {
    found = text.empty();
    return !found;
  });
  auto items = static_cast<std::int64_t>(std::count(keys.begin(), keys.end(), ';')) + 1;
  return found || visited < items;
}

// --- search by field value ---

ostrel::Time nubovalueToDateTime(const NuboValue* n, ostrel::Time def) {
  if (n == nullptr) return def;
  if (n->Type() == ValueType::String || n->Type() == ValueType::RawString) {
    return goutils::utils::TryStrToTime(n->StringDef({}), def.Loc(), def);
  }
  if (n->Type() == ValueType::DateTime) return DateTimeNodeTime(n);
  return def;
}

bool nubovalueEqV(const NuboValue* n, const ostrel::Value& value) {
  if (value.IsNull()) return n == nullptr;
  if (n == nullptr) return false;
  if (value.IsSigned()) return n->IntDef(0) == value.AsInt();
  if (value.IsUnsigned()) return static_cast<std::uint64_t>(n->IntDef(0)) == value.AsUint();
  switch (value.kind()) {
    case ostrel::Kind::String:
      return n->StringDef({}) == value.AsString();
    case ostrel::Kind::Float32:
      return n->FloatDef(0) == static_cast<float>(value.AsFloat());
    case ostrel::Kind::Float64:
      return n->DoubleDef(0) == value.AsFloat();
    case ostrel::Kind::Bool:
      return n->BoolDef(false) == value.AsBool();
    case ostrel::Kind::Time:
      return nubovalueToDateTime(n, ostrel::Time()) == value.AsTime();
    case ostrel::Kind::Object: {
      auto handle = value.As<SuperValue>();
      const NuboValue* other = handle ? handle->Val() : nullptr;
      return other != nullptr && n->StringDef({}) == other->StringDef({});
    }
    default:
      return false;
  }
}

std::optional<SuperValue> SuperValue::FindByChild(std::string_view path,
                                                  const ostrel::Value& value) const {
  const NuboValue* n = val_.get();
  if (n == nullptr) return std::nullopt;
  for (std::int64_t i = 0; i < n->Count(); i++) {
    NuboValue* child = n->ValueByIndex(i);
    if (child != nullptr && nubovalueEqV(PathNode(child, path), value)) return Wrap(child);
  }
  return std::nullopt;
}

// --- CSV ---

std::string SuperValue::ArrayAsCsv(std::string_view sep) const {
  std::string out;
  const NuboValue* n = val_.get();
  if (n == nullptr) return out;
  for (std::int64_t i = 0; i < n->Count(); i++) {
    const NuboValue* rec = n->ValueByIndex(i);
    std::int64_t fields = rec ? rec->Count() : 0;
    if (i == 0) {
      for (std::int64_t j = 0; j < fields; j++) {
        if (j > 0) out.append(sep);
        out.append(rec->KeyNameByIndex(j));
      }
      out.append("\r\n");
    }
    for (std::int64_t j = 0; j < fields; j++) {
      if (j > 0) out.append(sep);
      out.append(nubovalueToStr(rec->ValueByIndex(j), {}));
    }
    out.append("\r\n");
  }
  return out;
}

// --- JSON files ---

ostrel::Error Value2File(const NuboValue* n, const std::string& file_name, bool bom, bool escape,
                         bool indent) {
  int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ostrel::PathError("open", file_name, errno);
  std::string data;
  if (bom) data = "\xEF\xBB\xBF";
  if (n != nullptr) {
    lumic::JsonEscapeStyle style = escape ? lumic::kJsonEscapeAscii : lumic::kJsonEscapeUtf8;
    if (indent) {
      lumic::Value2FormatJson(n, style, true, data);
    } else {
      lumic::Value2Json(n, style, true, data);
    }
  }
  ostrel::Error err;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = ostrel::PathError("write", file_name, errno);
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);  // an error on closing is not reported
  return err;
}

ostrel::Error SuperValue::SaveFile(const std::string& file_name, bool indent) const {
  return Value2File(Live(), file_name, false, false, indent);
}

ostrel::Error SuperValue::SaveFile2(const std::string& file_name, bool indent, bool escape) const {
  return Value2File(Live(), file_name, false, escape, indent);
}

}  // namespace myproj::wrapper
