// Error values: a shared, immutable error object whose text is byte-exact, null meaning success.
// Sentinels are process-wide objects compared by identity; Result<T> pairs a value with an error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

class ErrorBase {
 public:
  explicit ErrorBase(std::string text) : text_(std::move(text)) {}
  virtual ~ErrorBase() = default;
  const std::string& Error() const { return text_; }

 private:
  std::string text_;
};

// Null means success. A function returning an Error may not have it dropped by accident:
// a deliberate drop says why, as `(void)F();  // reason`.
class [[nodiscard]] Error : public std::shared_ptr<const ErrorBase> {
 public:
  using std::shared_ptr<const ErrorBase>::shared_ptr;
  Error() = default;
  Error(std::shared_ptr<const ErrorBase> p) : std::shared_ptr<const ErrorBase>(std::move(p)) {}
};

inline Error NewError(std::string text) {
  return std::make_shared<const ErrorBase>(std::move(text));
}

// The text of an error, or the empty text for success.
inline const std::string& ErrText(const Error& err) {
  static const std::string kEmpty;
  return err ? err->Error() : kEmpty;
}

// Returned when the object behind a forwarding operation lacks the capability.
const Error& ErrUnsupported();
// Returned by connections whose inner object is missing or of the wrong kind.
const Error& ErrInvalidObject();

// A value and an error, for operations that return both. Use as `auto [v, err] = F();`.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const { return err == nullptr; }
};

}  // namespace ostrel
