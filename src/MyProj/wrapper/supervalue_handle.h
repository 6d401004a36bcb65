// The document handle SuperValue as a class, with the declarations of its package, for files
// that hold and pass handles: the template members are defined in supervalue.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumic/value_ref.h"
#include "ostrel/value.h"

namespace ostrel {
class Reader;
class Record;
class StrMap;
}  // namespace ostrel

namespace lumic {
enum class ValueType : std::uint8_t;
using MergeOp = std::uint8_t;
}  // namespace lumic

namespace myproj::wrapper {

using lumic::MergeOp;
using lumic::NuboValue;
using lumic::ValueRef;
using lumic::ValueType;

// The number of live handles: every handle made adds one, every handle destroyed takes one
// off; releasing a document with Clear changes nothing.
std::int32_t SuperValueAliveCount();
// The count as the process status shows it: "objalive-cnt:%d".
std::string GetSuperValueStatus();

class SuperValue;

// A handle on a document, or none.
using SVResult = ostrel::Result<std::optional<SuperValue>>;
using RangeFunc = std::function<bool(std::string_view key, SuperValue& child)>;
// Decides a merge for a key on both sides, with the key path and handles on both nodes.
using SVMergeFunc =
    std::function<MergeOp(std::string_view path, SuperValue& old_value, SuperValue& new_value)>;

// A handle on one node of a document; copies are further handles on the same node. The
// handle that made a document owns it and releases it with Clear; handles on children are
// views that stay valid while the document lives. A document is used by one thread at a time.
// Getters answer their default on a released handle; operations that change the document
// throw ostrel::Panic there.
class SuperValue : public ostrel::Object, public lumic::NuboValueHolder {
 public:
  // A released handle.
  SuperValue();
  // A handle on the node (none: a handle that views nothing).
  explicit SuperValue(ValueRef node, bool use_cache = false);
  SuperValue(const SuperValue& other);
  SuperValue(SuperValue&& other) noexcept;
  SuperValue& operator=(const SuperValue& other);
  SuperValue& operator=(SuperValue&& other) noexcept;
  ~SuperValue() override;

  // The node viewed, or null after Clear.
  NuboValue* Val() const { return val_.get(); }
  NuboValue* HeldNuboValue() const override { return val_.get(); }
  explicit operator bool() const { return val_ != nullptr; }
  // The handle was made to own a document drawn from a pooled cache.
  bool UseCache() const { return use_cache_; }
  // Empties the viewed node (a cache root gives its cache back) and lets go of it.
  void Clear();

  // --- lookups answering with handles ---
  std::optional<SuperValue> ValueByName(std::string_view key) const;
  std::optional<SuperValue> Find(std::string_view key) const { return ValueByName(key); }
  std::optional<SuperValue> AsRecordByName(std::string_view key) const { return ValueByName(key); }
  // Paths split at every "."; each segment a key or an Array position.
  std::optional<SuperValue> ValueByPath(std::string_view path) const;
  std::optional<SuperValue> FindByPath(std::string_view path) const { return ValueByPath(path); }
  std::optional<SuperValue> AsRecordByPath(std::string_view path) const {
    return ValueByPath(path);
  }
  // The segments as given, not split; none addresses the node itself.
  template <class... S>
  std::optional<SuperValue> ValueByPathEx(const S&... segments) const;
  // A handle viewing nothing when the position addresses nothing.
  SuperValue ValueByIndex(std::int64_t i) const;
  SuperValue AsRecord(std::int64_t i) const { return ValueByIndex(i); }
  bool Exists(std::string_view key) const;
  bool ExistsByPath(std::string_view path) const;
  std::string KeyNameByIndex(std::int64_t i) const;
  std::int64_t Count() const;
  std::int64_t Length() const { return Count(); }
  bool IsObject() const;
  bool IsArray() const;
  bool IsString() const;

  // --- typed getters: never fail ---
  std::string StringByName(std::string_view key, std::string_view def) const;
  std::string AsString(std::string_view key, std::string_view def) const {
    return StringByName(key, def);
  }
  // The default also for an empty text.
  std::string StringByNameEmpty(std::string_view key, std::string_view def) const;
  std::string StringByPath(std::string_view path, std::string_view def) const;
  std::string AsStringByIndex(std::int64_t i, std::string_view def) const;

  // Integers: texts in decimal or "0x" hexadecimal.
  std::int64_t AsInt64(std::string_view key, std::int64_t def) const;
  std::int64_t Int64ByName(std::string_view key, std::int64_t def) const {
    return AsInt64(key, def);
  }
  std::int64_t IntByName(std::string_view key, std::int64_t def) const { return AsInt64(key, def); }
  ostrel::Duration DurationByName(std::string_view key, ostrel::Duration def) const;
  std::int8_t Int8ByName(std::string_view key, std::int8_t def) const;
  std::uint8_t Uint8ByName(std::string_view key, std::uint8_t def) const;
  std::int64_t Int64ByPath(std::string_view path, std::int64_t def) const;
  ostrel::Duration DurationByPath(std::string_view path, ostrel::Duration def) const;
  std::int8_t Int8ByPath(std::string_view path, std::int8_t def) const;
  std::int64_t AsInt64ByIndex(std::int64_t i, std::int64_t def) const;
  // Integers: texts in decimal only.
  std::int64_t AsInt(std::string_view key, std::int64_t def) const;
  std::int64_t AsIntByIndex(std::int64_t i, std::int64_t def) const;
  // The node's own integer conversion.
  std::int64_t IntByPath(std::string_view path, std::int64_t def) const;

  double AsFloat64(std::string_view key, double def) const;
  double Float64ByName(std::string_view key, double def) const { return AsFloat64(key, def); }
  double AsDouble(std::string_view key, double def) const { return AsFloat64(key, def); }
  double Float64ByPath(std::string_view path, double def) const;
  double AsFloat64ByIndex(std::int64_t i, double def) const;
  float AsFloat32(std::string_view key, float def) const;
  float Float32ByName(std::string_view key, float def) const { return AsFloat32(key, def); }
  float Float32ByPath(std::string_view path, float def) const;
  float AsFloatByPath(std::string_view path, float def) const;
  float AsFloat32ByIndex(std::int64_t i, float def) const;

  // Truth by kind: texts by the six true words, numbers when above zero.
  bool AsBool(std::string_view key, bool def) const;
  bool AsBoolByIndex(std::int64_t i, bool def) const;
  // Truth from the node's text.
  bool BoolByName(std::string_view key, bool def) const;
  bool BoolByPath(std::string_view path, bool def) const;

  ostrel::Time AsDateTime(std::string_view key, ostrel::Time def) const;
  ostrel::Time DateTimeByName(std::string_view key, ostrel::Time def) const {
    return AsDateTime(key, def);
  }
  // With the zero time in the local zone as default.
  ostrel::Time DateTimeByNameLocal(std::string_view key) const;
  ostrel::Time DateTimeByPath(std::string_view path, ostrel::Time def) const;
  ostrel::Time AsDateTimeByIndex(std::int64_t i, ostrel::Time def) const;

  // The viewed node itself.
  std::string String() const;
  std::string ToString() const { return String(); }
  std::int64_t Int() const;
  std::int64_t Int64() const { return Int(); }
  double Float64() const;
  double Double() const { return Float64(); }
  float Float32() const;
  bool Bool() const;
  ostrel::Time DateTime() const;

  // Native values.
  ostrel::Value Variant() const;
  ostrel::Value AsVar() const { return Variant(); }
  ostrel::Value VarByName(std::string_view key) const;
  ostrel::Value VarByPath(std::string_view path) const;
  ostrel::Value VarByIdx(std::int64_t i) const;

  // The texts of the elements (or pair values); with skip_empty empty texts are left out.
  std::vector<std::string> AsStringList(bool skip_empty) const;

  // Each calls fn at most once and says whether it did.
  bool CheckFunc(std::string_view path, const std::function<void(const ostrel::Value&)>& fn) const;
  bool CheckIntFunc(std::string_view path, const std::function<void(std::int64_t)>& fn) const;
  bool CheckExistsIntFunc(std::string_view path,
                          const std::function<void(std::int64_t)>& fn) const {
    return CheckIntFunc(path, fn);
  }
  bool CheckExistsStrFunc(std::string_view path,
                          const std::function<void(const std::string&)>& fn) const;
  bool CheckStrFunc(std::string_view path, const std::function<void(const std::string&)>& fn) const;

  // Calls fn with each pair (each element with an empty key) until it answers false; answers
  // where it stopped, or the number of children. Children fn appends are visited too.
  std::int64_t Range(const RangeFunc& fn) const;

  // --- JSON ---
  // escape: compact with non-ASCII as \u escapes; else indented (CR LF) with UTF-8 kept.
  ostrel::Bytes AsJSONBytes(bool escape) const;
  ostrel::Bytes AsJSONBytesEx(bool escape, bool indent) const;
  std::string AsJSONString(bool escape) const;
  std::string AsJSONStringEx(bool escape, bool indent) const;

  // --- setters (supervalue_setters.cpp) ---
  // Texts, integers, floats (as Double), bools, times (as whole Unix seconds) and handles
  // (linked, not copied) by themselves; every other value by the native-value encoder.
  template <class T>
  SuperValue& SetKeyValue(std::string_view key, const T& value);
  // Keys and values alternately; a pair whose key is no text is skipped.
  template <class... P>
  SuperValue& SetKeyValues(const P&... pairs);
  // The same for a list built at run time; an odd count throws ostrel::Panic.
  SuperValue& SetKeyValues(const ostrel::Args& pairs);
  // Position setter: nothing gives empty text, 32-bit floats a Float, times a DateTime, bytes
  // a text, other values empty text. A negative or too large position appends.
  template <class T>
  SuperValue& SetIndexValue(std::int64_t index, const T& value);
  template <class T>
  SuperValue& ArrayAppendValue(const T& value) {
    return SetIndexValue(-1, value);
  }

  void SetKeyString(std::string_view key, std::string_view v);
  void SetKeyInt(std::string_view key, std::int64_t v);
  void SetKeyDouble(std::string_view key, double v);
  void SetKeyBool(std::string_view key, bool v);

  // Each forces an Object at the path and then makes it the value.
  void SetString(std::string_view path, std::string_view v);
  void SetInt(std::string_view path, std::int64_t v);
  void SetInt64(std::string_view path, std::int64_t v) { SetInt(path, v); }
  void SetDouble(std::string_view path, double v);
  void SetFloat(std::string_view path, float v);
  template <class T>
  void SetPathValue(std::string_view path, const T& value);
  // The node at the path becomes a deep copy of the node the record handle views.
  void SetKeyRecord(std::string_view path, const SuperValue& record);

  SuperValue ForceByName(std::string_view key);
  SuperValue ForceByPath(std::string_view path);
  SuperValue ForceArrayByPath(std::string_view path);

  // Makes the node an Array if it is not one and appends a new empty Object.
  SuperValue AppendObject();
  ostrel::Error AppendObjectFromByte(std::string_view json);
  SVResult AppendObjectFromByteEx(std::string_view json);

  void RemoveKey(std::string_view key);
  void RemoveIndex(std::int64_t i);
  void Reset();

  void IncIntValue(std::string_view key, std::int64_t delta);
  template <class T>
  void CheckSetDefaultVal(std::string_view key, const T& value) {
    if (!Exists(key)) SetKeyValue(key, value);
  }
  // Stores unless the child's native value is of the same type and equal; true when stored.
  template <class T>
  bool CheckSetValue(std::string_view key, const T& value);
  void ChangeValueAsDateTimeString(std::string_view key);

  // --- parsing, copying, merging (supervalue_copy.cpp) ---
  // The node becomes a copy of the parsed document; unchanged on a parse error.
  ostrel::Error JsonParserFromByte(std::string_view json);
  ostrel::Error JsonParserFromFile(const std::string& file_name);
  ostrel::Error JsonParserFromByte2(std::string_view json, bool pool = false, bool share = false);

  // A new handle on a deep copy, from a new pooled cache with use_cache.
  SuperValue CloneCache(bool use_cache) const;
  SuperValue Clone() const { return CloneCache(true); }

  std::int64_t CopyFromCache(const SuperValue& source, bool use_cache);
  std::int64_t CopyFrom(const SuperValue& source) { return CopyFromCache(source, true); }
  std::int64_t CopyFromIfNotExists(const SuperValue& source);
  std::int64_t CopyFromRef(const SuperValue& source);
  std::int64_t CopyFromStrMap(const ostrel::StrMap& map);
  std::int64_t Write2StrMap(ostrel::StrMap& map) const;
  std::int64_t CopyFromURLString(std::string_view query);
  // Items "dst=src" or "name" separated by ";": the source's children linked under dst.
  std::int64_t CopyFromByFields(const SuperValue& source, std::string_view fields);
  // Items "old=new" separated by ";".
  std::int64_t RenameByFields(std::string_view fields);
  // Names separated by "," or ";"; answers the number of names.
  std::int64_t RemoveFields(std::string_view fields);

  void MergeWith(const SuperValue& other, const SVMergeFunc& fn);
  // Merges Objects under keys on both sides, replaces everything else.
  void Merge(const SuperValue& other);

  // Writes a native value into the node: maps and records entry by entry, texts and unsigned
  // integers as themselves (supervalue_templates.h, supervalue_copy.cpp).
  template <class T>
  void From(const T& value);

  // --- listing, files and text tables (supervalue_list.cpp) ---
  using FilterFunc = std::function<bool(std::string_view key, const SuperValue& child)>;
  // Whether a comes before b.
  using LessFunc = std::function<bool(std::string_view key_a, const SuperValue& a,
                                      std::string_view key_b, const SuperValue& b)>;
  // The children present now, kept by filter, ordered by less and handed to visit until it
  // answers false; each of the three may be null.
  void SortAndRange(const FilterFunc& filter, const LessFunc& less, const RangeFunc& visit) const;
  // Visits the children whose key followed by ";" occurs in the key list.
  std::int64_t RangeFields(std::string_view keys, const RangeFunc& fn) const;
  std::int64_t RangeFieldsStrV(
      std::string_view keys,
      const std::function<bool(std::string_view key, const std::string& text)>& fn) const;
  bool IfAllFieldsIsEmpty(std::string_view keys) const;
  bool IfOneOfFieldsIsEmpty(std::string_view keys) const;
  // The first child whose node at the path equals the value (nubovalueEqV).
  std::optional<SuperValue> FindByChild(std::string_view path, const ostrel::Value& value) const;
  std::string ArrayAsCsv(std::string_view sep) const;
  ostrel::Error SaveFile(const std::string& file_name, bool indent) const;
  ostrel::Error SaveFile2(const std::string& file_name, bool indent, bool escape) const;

 private:
  static std::optional<SuperValue> Wrap(NuboValue* n);
  // The viewed node; throws ostrel::Panic on a released handle.
  NuboValue* Live() const;
  NuboValue* NodeByPath(std::string_view path) const { return PathNode(val_.get(), path); }
  static NuboValue* PathNode(NuboValue* start, std::string_view path);
  NuboValue* ForcePathNode(ValueType kind, std::string_view path);
  // Links the node the handle views under the key or at the index.
  void LinkKey(std::string_view key, const SuperValue& handle);
  void LinkIndex(std::int64_t index, const SuperValue& handle);
  void SetKeyDynamic(std::string_view key, const ostrel::Value& value);
  void SetIndexDynamic(std::int64_t index, const ostrel::Value& value);
  void FromDynamic(const ostrel::Value& value);
  void FromRecord(const ostrel::Record& rec);
  template <class M>
  void FromMap(const M& map);
  template <class V>
  void FromEntry(std::string_view key, const V& value, bool is_public);

  bool use_cache_ = false;
  ValueRef val_;
};

// One entry of a sorted listing: the pair's key (empty for elements) and a handle on it.
struct SKV {
  std::string Key;
  SuperValue Val;
};

// --- constructors (supervalue_new.cpp) ---
SuperValue NewSVObjectCache(bool use_cache);
SuperValue NewSVObject();
SuperValue NewSVArrayCache(bool use_cache);
SuperValue NewSVArray();
// A handle on the node itself, not a copy.
SuperValue NewSVFromVal(NuboValue* node);
SVResult NewSVFromBufCache(std::string_view json, bool use_cache);
SVResult NewSVFromBuf(std::string_view json);
// The parsed document, or a new empty Object when the JSON is bad.
SuperValue NewSVObjectFromBufIfErrThenNewCache(std::string_view json, bool use_cache);
// Bytes and texts are parsed; a handle is cloned (with use_cache) or viewed again; a node is
// copied into a pooled cache (with use_cache) or viewed. An absent handle (in a Value: no value
// at all) gives no handle and no error; any other value is an error.
SVResult NewSVFrom(const ostrel::Value& value, bool use_cache);
SVResult NewSVFrom(const std::shared_ptr<SuperValue>& handle, bool use_cache);
SVResult NewSVFrom(NuboValue* node, bool use_cache);
SVResult NewSVFromFileCache(const std::string& file_name, bool use_cache);
SVResult NewSVFromFile(const std::string& file_name);
// The first argument when it is a handle.
std::shared_ptr<SuperValue> GetSVFromArgs(const ostrel::Args& args);

// --- the package's conversion rules, on a node or none ---
std::string nubovalueToStr(const NuboValue* n, std::string_view def);
ostrel::Value nubovalueToVar(const NuboValue* n);
ostrel::Time valAsDateTime(const NuboValue* n, ostrel::Time def);
ostrel::Bytes nubovalueAsJsonBytes(const NuboValue* n, bool escape, bool indent);
ostrel::Time nubovalueToDateTime(const NuboValue* n, ostrel::Time def);
// The instant of a DateTime node at millisecond resolution, in the local zone.
ostrel::Time DateTimeNodeTime(const NuboValue* n);
bool nubovalueEqV(const NuboValue* n, const ostrel::Value& value);

// --- files and text tables (supervalue_list.cpp, text_table.cpp) ---
// Creates or truncates the file (0666), an optional byte-order mark, then the JSON.
ostrel::Error Value2File(const NuboValue* n, const std::string& file_name, bool bom, bool escape,
                         bool indent);
// Reads delimited lines ("#column-spliter=", "#head-after" directives) into Objects appended
// to the list; answers the records appended.
std::int64_t TextReader2SVArray(ostrel::Reader& reader, SuperValue& list);
std::int64_t TextData2SVArray(std::string_view text, SuperValue& list, std::string_view line_sep,
                              std::string_view field_sep, bool header);

}  // namespace myproj::wrapper
