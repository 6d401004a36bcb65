// The one formatter for the system's printf-style texts, with these verbs
// (%v %s %d %q %f %e %g %x %X %o %b %c %U %p %t %%), flags, width and precision.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/value.h"

namespace ostrel {

// Objects that print themselves for %v and %s.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One argument of a format call. It refers to the caller's data, so it lives only for the
// call; arguments that need converting are held inside.
class FmtArg {
 public:
  enum class Source : std::uint8_t { Owned, Ref, Text, BytesView, Pointer };

  FmtArg(std::nullptr_t) {}
  FmtArg(const Value& v) : source_(Source::Ref), ref_(&v) {}
  FmtArg(const char* s) : FmtArg(std::string_view(s ? s : "")) {}
  FmtArg(const std::string& s) : FmtArg(std::string_view(s)) {}
  FmtArg(std::string_view s) : source_(Source::Text), text_(s) {}
  FmtArg(const Bytes& b) : source_(Source::BytesView), text_(b.view()) {}
  // A character is a code point, as %c and %q print it.
  FmtArg(char c) : owned_(Value::Int32(static_cast<unsigned char>(c))) {}
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, char>) FmtArg(T v) : owned_(v) {}
  template <class T>
  requires(std::is_enum_v<T>) FmtArg(T v) : owned_(static_cast<int>(v)) {}
  FmtArg(Time t) : owned_(t) {}
  FmtArg(Duration d) : owned_(d) {}
  FmtArg(const Error& e) : owned_(e) {}
  FmtArg(const List& l) : owned_(l) {}
  template <class T>
  requires(HasStringMethod<T> && !std::is_same_v<T, Time>) FmtArg(const T& v)
      : owned_(v.String()) {}
  template <class T>
  FmtArg(const T* p) : source_(Source::Pointer), pointer_(p) {}
  template <class T>
  FmtArg(const std::shared_ptr<T>& p) : source_(Source::Pointer), pointer_(p.get()) {
    if constexpr (std::is_base_of_v<Object, T>) {
      if (p) {
        source_ = Source::Owned;
        owned_ = Value(ObjectRef(std::const_pointer_cast<std::remove_const_t<T>>(p)));
      }
    }
  }
  template <class T>
  requires(!std::is_same_v<T, Value>) FmtArg(const std::vector<T>& items) {
    List list;
    list.reserve(items.size());
    for (const T& item : items)
      list.emplace_back(item);
    owned_ = Value(std::move(list));
  }

  Source source() const { return source_; }
  // The value of Owned and Ref arguments.
  const Value& value() const { return source_ == Source::Ref ? *ref_ : owned_; }
  // The characters of Text and BytesView arguments.
  std::string_view text() const { return text_; }
  const void* pointer() const { return pointer_; }

 private:
  Source source_ = Source::Owned;
  const Value* ref_ = nullptr;
  Value owned_;
  std::string_view text_;
  const void* pointer_ = nullptr;
};

// Appends the formatted text to `out`.
void AppendFormat(std::string& out, std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  std::string out;
  AppendFormat(out, format, list);
  return out;
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return NewError(Sprintf(format, args...));
}

// The operands in their default forms, with a blank between two operands when neither is
// a text.
std::string SprintList(std::span<const FmtArg> args);
template <class... A>
std::string Sprint(const A&... args) {
  std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  return SprintList(list);
}
// The operands in their default forms, blank-separated, ending with a line feed.
std::string SprintlnList(std::span<const FmtArg> args);
template <class... A>
std::string Sprintln(const A&... args) {
  std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  return SprintlnList(list);
}

// A float in the system's number forms: fmt is 'e', 'E', 'f', 'g' or 'G'; prec -1 gives
// the fewest digits that read back exactly as a float of `bits` (32 or 64) bits.
std::string FormatFloat(double v, char fmt, int prec, int bits);

// A text in double quotes with these escapes (\n, \x00, \u00a0, ...).
std::string Quote(std::string_view s);

}  // namespace ostrel
