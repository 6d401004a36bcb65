// NewSVArgs: documents from call arguments.
#include "plg/plgbase/sv_args.h"

#include <string_view>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/strmap.h"

namespace plg::plgbase {

using myproj::wrapper::SuperValue;

namespace {

using SVArgsResult = ostrel::Result<std::shared_ptr<SuperValue>>;

bool IsJSONShaped(std::string_view text) {
  return text.size() > 2 && ((text.front() == '{' && text.back() == '}') ||
                             (text.front() == '[' && text.back() == ']'));
}

SVArgsResult Parse(std::string_view json, bool cache) {
  auto [doc, err] = myproj::wrapper::NewSVFromBufCache(json, cache);
  if (err || !doc) return {nullptr, err};
  return {std::make_shared<SuperValue>(std::move(*doc)), nullptr};
}

}  // namespace

SVArgsResult NewSVArgs(bool cache, const ostrel::Args& args) {
  if (args.empty()) return {};
  const ostrel::Value& first = args.front();
  if (auto sv = first.As<SuperValue>()) {
    return {std::make_shared<SuperValue>(sv->CloneCache(cache)), nullptr};
  }
  if (auto map = first.As<ostrel::StrMap>()) {
    auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObjectCache(cache));
    doc->CopyFromStrMap(*map);
    return {doc, nullptr};
  }
  if (first.kind() == ostrel::Kind::String) {
    const std::string& text = first.AsString();
    if (IsJSONShaped(text)) return Parse(text, cache);
    if (text.size() > 2 && text.find('=') != std::string::npos) {
      auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObjectCache(cache));
      doc->CopyFromURLString(text);
      return {doc, nullptr};
    }
    return {};
  }
  if (first.kind() == ostrel::Kind::Bytes) {
    const std::string_view bytes = first.AsBytes().view();
    if (IsJSONShaped(bytes)) return Parse(bytes, cache);
  }
  return {};
}

}  // namespace plg::plgbase
