// The handle itself: counting, release, lookups by key, path and position, iteration, and
// the text and JSON forms of a document.
#include "MyProj/wrapper/supervalue.h"

#include <atomic>

#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace myproj::wrapper {
namespace {

std::atomic<std::int32_t> g_alive_count{0};

// Dates in the /Date(ms)/ form; escape writes non-ASCII as \u escapes, else keeps UTF-8.
std::string JsonText(const NuboValue* n, bool escape, bool indent) {
  std::string out;
  if (n == nullptr) return out;
  lumic::JsonEscapeStyle style = escape ? lumic::kJsonEscapeAscii : lumic::kJsonEscapeUtf8;
  if (indent) return lumic::Value2FormatJson(n, style, true, out);
  return lumic::Value2Json(n, style, true, out);
}

// The package's plain empty Object, kept for the life of the process (and kept in the
// binary, where leak checkers see it, although nothing reads it).
[[gnu::used]] const SuperValue* g_keep_alive = new SuperValue(lumic::NewValue(ValueType::Object));

}  // namespace

std::int32_t SuperValueAliveCount() {
  return g_alive_count.load(std::memory_order_relaxed);
}

std::string GetSuperValueStatus() {
  return ostrel::Sprintf("objalive-cnt:%d", SuperValueAliveCount());
}

std::int64_t SuperValue::Count() const {
  return val_ ? val_->Count() : 0;
}

// --- the handle ---

SuperValue::SuperValue() {
  g_alive_count.fetch_add(1, std::memory_order_relaxed);
}

SuperValue::SuperValue(ValueRef node, bool use_cache)
    : use_cache_(use_cache), val_(std::move(node)) {
  g_alive_count.fetch_add(1, std::memory_order_relaxed);
}

SuperValue::SuperValue(const SuperValue& other)
    : ostrel::Object(), lumic::NuboValueHolder(), use_cache_(other.use_cache_), val_(other.val_) {
  g_alive_count.fetch_add(1, std::memory_order_relaxed);
}

SuperValue::SuperValue(SuperValue&& other) noexcept
    : use_cache_(other.use_cache_), val_(std::move(other.val_)) {
  g_alive_count.fetch_add(1, std::memory_order_relaxed);
}

SuperValue& SuperValue::operator=(const SuperValue& other) {
  use_cache_ = other.use_cache_;
  val_ = other.val_;
  return *this;
}

SuperValue& SuperValue::operator=(SuperValue&& other) noexcept {
  use_cache_ = other.use_cache_;
  val_ = std::move(other.val_);
  return *this;
}

SuperValue::~SuperValue() {
  g_alive_count.fetch_sub(1, std::memory_order_relaxed);
}

void SuperValue::Clear() {
  if (!val_) return;
  lumic::FreeValue(val_.get());
  val_ = nullptr;
}

NuboValue* SuperValue::Live() const {
  if (!val_) throw ostrel::Panic("SuperValue: the handle views no node (released)");
  return val_.get();
}

std::optional<SuperValue> SuperValue::Wrap(NuboValue* n) {
  if (n == nullptr) return std::nullopt;
  return SuperValue(ValueRef(n));
}

NuboValue* SuperValue::PathNode(NuboValue* start, std::string_view path) {
  NuboValue* n = start;
  while (n != nullptr) {
    std::size_t dot = path.find('.');
    n = n->ValueByName(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return n;
}

// --- lookups ---

std::optional<SuperValue> SuperValue::ValueByName(std::string_view key) const {
  return Wrap(val_ ? val_->ValueByName(key) : nullptr);
}

std::optional<SuperValue> SuperValue::ValueByPath(std::string_view path) const {
  return Wrap(NodeByPath(path));
}

SuperValue SuperValue::ValueByIndex(std::int64_t i) const {
  return SuperValue(ValueRef(val_ ? val_->ValueByIndex(i) : nullptr));
}

bool SuperValue::Exists(std::string_view key) const {
  return val_ && val_->ValueByName(key) != nullptr;
}

bool SuperValue::ExistsByPath(std::string_view path) const {
  return NodeByPath(path) != nullptr;
}

std::string SuperValue::KeyNameByIndex(std::int64_t i) const {
  return val_ ? std::string(val_->KeyNameByIndex(i)) : std::string();
}

bool SuperValue::IsObject() const {
  return val_ && val_->Type() == ValueType::Object;
}

bool SuperValue::IsArray() const {
  return val_ && val_->Type() == ValueType::Array;
}

bool SuperValue::IsString() const {
  return val_ && (val_->Type() == ValueType::String || val_->Type() == ValueType::RawString);
}

std::int64_t SuperValue::Range(const RangeFunc& fn) const {
  NuboValue* n = val_.get();
  if (n == nullptr) return 0;
  for (std::int64_t i = 0; i < n->Count(); i++) {
    auto [key_view, child] = n->Items(i);
    std::string key(key_view);  // the visitor may add pairs, which moves the keys
    SuperValue handle{ValueRef(child)};
    if (!fn(key, handle)) return i;
  }
  return n->Count();
}

std::vector<std::string> SuperValue::AsStringList(bool skip_empty) const {
  std::vector<std::string> out;
  NuboValue* n = val_.get();
  if (n == nullptr) return out;
  for (std::int64_t i = 0; i < n->Count(); i++) {
    const NuboValue* e = n->ValueByIndex(i);
    std::string text = e ? e->StringDef({}) : std::string();
    if (skip_empty && text.empty()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// --- text and JSON ---

std::string nubovalueToStr(const NuboValue* n, std::string_view def) {
  if (n == nullptr) return std::string(def);
  if (n->Type() == ValueType::Object || n->Type() == ValueType::Array) {
    std::string out;
    return lumic::Value2FormatJson(n, lumic::kJsonEscapeUtf8, true, out);
  }
  return n->StringDef(def);
}

ostrel::Bytes nubovalueAsJsonBytes(const NuboValue* n, bool escape, bool indent) {
  if (n == nullptr) return ostrel::Bytes();
  return ostrel::Bytes::Own(JsonText(n, escape, indent));
}

std::string SuperValue::String() const {
  return nubovalueToStr(val_.get(), {});
}

ostrel::Bytes SuperValue::AsJSONBytes(bool escape) const {
  return nubovalueAsJsonBytes(val_.get(), escape, !escape);
}

ostrel::Bytes SuperValue::AsJSONBytesEx(bool escape, bool indent) const {
  return nubovalueAsJsonBytes(val_.get(), escape, indent);
}

std::string SuperValue::AsJSONString(bool escape) const {
  return JsonText(val_.get(), escape, !escape);
}

std::string SuperValue::AsJSONStringEx(bool escape, bool indent) const {
  return JsonText(val_.get(), escape, indent);
}

}  // namespace myproj::wrapper
