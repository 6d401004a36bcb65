// Conversions and capability calls on values of any type. Numbers that do not fit saturate
// and not-a-number falls back to the caller's default, so no conversion is undefined.
#include "goutils/utils/anyvalue.h"

#include <cmath>
#include <limits>
#include <typeinfo>
#include <vector>

#include "goutils/utils/capability.h"
#include "ostrel/numconv.h"
#include "ostrel/record.h"

namespace goutils::utils {

using ostrel::Kind;
using ostrel::Value;

namespace {

std::int64_t AnyValueRoundToInt64(double f, std::int64_t def) {
  if (std::isnan(f)) return def;
  double r = std::round(f);
  if (r >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (r < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// A double taken to 32 bits by rounding to nearest, infinity beyond range.
float AnyValueToFloat32(double f) {
  if (std::isfinite(f) && std::fabs(f) > std::numeric_limits<float>::max()) {
    float big = std::fabs(f) >= 0x1.ffffffp127 ? std::numeric_limits<float>::infinity()
                                               : std::numeric_limits<float>::max();
    return f < 0 ? -big : big;
  }
  return static_cast<float>(f);
}

// Object pairs under comparison, so that records that refer to each other end the walk.
using DeepEqualSeen = std::vector<std::pair<const ostrel::Object*, const ostrel::Object*>>;

bool DeepEqualIn(const Value& a, const Value& b, DeepEqualSeen& seen) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Kind::List) {
    const ostrel::List& la = a.AsList();
    const ostrel::List& lb = b.AsList();
    if (la.size() != lb.size()) return false;
    for (std::size_t i = 0; i < la.size(); i++) {
      if (!DeepEqualIn(la[i], lb[i], seen)) return false;
    }
    return true;
  }
  if (a.kind() != Kind::Object) return a == b;
  const ostrel::ObjectRef& oa = a.AsObject();
  const ostrel::ObjectRef& ob = b.AsObject();
  if (oa == ob) return true;
  if (typeid(*oa) != typeid(*ob)) return false;
  auto ra = a.As<ostrel::Record>();
  auto rb = b.As<ostrel::Record>();
  if (!ra || !rb) return false;
  for (const auto& pair : seen) {
    if (pair.first == oa.get() && pair.second == ob.get()) return true;
  }
  seen.emplace_back(oa.get(), ob.get());
  for (const ostrel::Field& f : ra->Fields()) {
    if (!DeepEqualIn(f.Get(*ra), f.Get(*rb), seen)) return false;
  }
  return true;
}

bool ValuesDeepEqual(const Value& a, const Value& b) {
  DeepEqualSeen seen;
  return DeepEqualIn(a, b, seen);
}

// How many times TryGetBuf follows OnGetData before it gives up on a chain of jobs.
constexpr int kMaxGetDataHops = 16;

}  // namespace

std::int64_t GetInt64Value(const Value& v, std::int64_t def) {
  switch (v.kind()) {
    case Kind::String: {
      std::optional<double> f = ostrel::ParseFloat64(v.AsString());
      return f ? AnyValueRoundToInt64(*f, def) : def;
    }
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      return v.AsInt();
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      return static_cast<std::int64_t>(v.AsUint());
    case Kind::Float32:
    case Kind::Float64:
      return AnyValueRoundToInt64(v.AsFloat(), def);
    case Kind::Time:
      return v.AsTime().UnixNano();
    case Kind::Bool:
      return v.AsBool() ? 1 : 0;
    default:
      return ostrel::StrToIntDef(ostrel::ToString(v), 0);
  }
}

double GetFloat64Value(const Value& v, double def) {
  switch (v.kind()) {
    case Kind::String:
      return ostrel::StrToFloat64Def(v.AsString(), def);
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      return static_cast<double>(v.AsInt());
    case Kind::Float32:
    case Kind::Float64:
      return v.AsFloat();
    default:
      return def;
  }
}

Value GetIdxValFromVarsDef(const ostrel::List& args, int index, const Value& def) {
  if (index < 0 || args.size() <= static_cast<std::size_t>(index)) return def;
  return args[static_cast<std::size_t>(index)];
}

Value GetIdxValFromVarsDef(const Value& args, int index, const Value& def) {
  if (args.kind() != Kind::List) return def;
  return GetIdxValFromVarsDef(args.AsList(), index, def);
}

std::int64_t GetIdxIntValFromVars(const ostrel::List& args, int index, std::int64_t def) {
  if (index < 0 || args.size() <= static_cast<std::size_t>(index)) return def;
  return GetInt64Value(args[static_cast<std::size_t>(index)], def);
}

std::int64_t GetIdxIntValFromVars(const Value& args, int index, std::int64_t def) {
  if (args.kind() != Kind::List) return def;
  return GetIdxIntValFromVars(args.AsList(), index, def);
}

Value CheckGetValInlst(const ostrel::List& list, int index, const Value& def) {
  return GetIdxValFromVarsDef(list, index, def);
}

int SliceIndex(const ostrel::List& list, const Value& v) {
  for (std::size_t i = 0; i < list.size(); i++) {
    if (ValuesDeepEqual(list[i], v)) return static_cast<int>(i);
  }
  return -1;
}

int SliceIndex(const Value& list, const Value& v) {
  if (list.kind() != Kind::List) return -1;
  return SliceIndex(list.AsList(), v);
}

bool CompareLess(const Value& a, const Value& b) {
  if (auto c = a.As<ICompareLess>()) return c->CompareLess(b);
  if (auto c = b.As<ICompareLess>()) return !c->CompareLess(a);
  switch (a.kind()) {
    case Kind::Int:
    case Kind::Int64:
      return a.AsInt() < GetInt64Value(b, 0);
    case Kind::Float32:
      return AnyValueToFloat32(a.AsFloat()) < AnyValueToFloat32(GetFloat64Value(b, 0));
    case Kind::Float64:
      return a.AsFloat() < GetFloat64Value(b, 0);
    default:
      return ostrel::ToString(a) < ostrel::ToString(b);
  }
}

bool TrySearchVal(const Value& v, const Value& search) {
  if (auto s = v.As<ISearchVal>()) return s->SearchVal(search);
  return true;
}

std::pair<ostrel::Bytes, bool> TryGetBuf(const Value& v) {
  Value cur = v;
  for (int hop = 0; hop <= kMaxGetDataHops; hop++) {
    if (cur.kind() == Kind::Bytes) return {cur.AsBytes(), true};
    if (cur.kind() == Kind::String) return {ostrel::Bytes::Copy(cur.AsString()), true};
    if (auto g = cur.As<IGetBuf>()) return {g->GetBuf(), true};
    auto job = cur.As<IASyncTaskBlock>();
    if (!job) break;
    cur = job->OnGetData();
  }
  return {ostrel::Bytes(), false};
}

bool TryCallBack(const Value& target, const Value& data, const ostrel::Error& err) {
  if (auto cb = target.As<ICallBack>()) {
    cb->CallBack(data, err);
    return true;
  }
  if (auto job = target.As<IASyncTaskBlock>()) job->OnDone(err);
  return false;
}

}  // namespace goutils::utils
