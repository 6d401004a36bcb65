// HttpRec: the per-request record of the JSON handlers: parameters from the query or a JSON
// body with a fixed precedence per type, a response document, and replies that are written
// once, with hooks before and after the reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/dispatch.h"
#include "ostrel/value.h"

namespace goutils::utils {
class SyncCycleList;
}

namespace myproj::prjhttputils {

using goutils::gohttp::Header;
using goutils::gohttp::Request;
using goutils::gohttp::ResponseWriter;
using myproj::wrapper::SuperValue;

// func_after_response: called with the response header and the body written.
using AfterResponseFunc = std::function<void(const Header& header, std::string_view body)>;
// (found or done, result) of the record's find and action hooks.
using ExHookFunc = std::function<std::pair<bool, ostrel::Value>(int kind, const ostrel::Args&)>;

// A Value for any argument of the reply operations: a SuperValue travels as a handle.
template <class T>
ostrel::Value ReplyArg(const T& v) {
  if constexpr (std::is_same_v<T, SuperValue>) {
    return ostrel::Value(std::make_shared<SuperValue>(v));
  } else {
    return ostrel::Value(v);
  }
}

class HttpRec {
 public:
  // NewHttpRec: a record for the writer (may be null) and the request, then Initial.
  HttpRec(ResponseWriter* w, Request* r);
  HttpRec(const HttpRec&) = delete;
  HttpRec& operator=(const HttpRec&) = delete;
  virtual ~HttpRec() = default;

  void Initial();

  // --- reading the request ---
  const goutils::gohttp::Values& URLQuery();
  std::int64_t QryAsInt(std::string_view key, std::int64_t def);
  std::int64_t IntByName(std::string_view key, std::int64_t def) { return QryAsInt(key, def); }
  std::int64_t QryAsInt64(std::string_view key, std::int64_t def);
  double QryAsFloat64(std::string_view key, double def);
  std::string QryAsStringEx(std::string_view key, std::string_view def, bool remove);
  std::string QryAsString(std::string_view key, std::string_view def) {
    return QryAsStringEx(key, def, false);
  }
  std::string StringByName(std::string_view key, std::string_view def) {
    return QryAsString(key, def);
  }
  bool QryAsBool(std::string_view key, bool def);
  ostrel::Time QryAsDateTime(std::string_view key, ostrel::Time def);
  void RangeURLParam(const std::function<bool(const std::string&, const std::string&)>& fn);
  void PackRequest2JSON(SuperValue& doc);
  std::int64_t GetContentLength() const;
  std::string ClientAddr() const;

  // --- reading the body ---
  ostrel::Error CheckReadBody();
  ostrel::Error DecodeRequestBodyAsJSONCache(bool cache);
  ostrel::Error DecodeRequestBodyAsJSON() { return DecodeRequestBodyAsJSONCache(false); }
  // Reads a JSON or plain-text body into Req (a body that does not parse, or of another
  // type, leaves an empty object); a body that could not be read is returned as the error.
  ostrel::Error CheckDecodeBody();

  // --- hooks and the response document ---
  std::pair<bool, ostrel::Value> FindEx(int kind, const ostrel::Args& values);
  std::pair<bool, ostrel::Value> ActionEx(int kind, const ostrel::Args& values);
  template <class... P>
  HttpRec& SetValues(const P&... pairs) {
    Resp.SetKeyValues(pairs...);
    return *this;
  }
  void AddAfterResponseListener(AfterResponseFunc fn) {
    after_response_func_.push_back(std::move(fn));
  }

  // --- replies ---
  void ResponseBuf(std::string_view bytes);
  void ResponseText(std::string_view text) { ResponseBuf(text); }
  void ResponseAsJSON();
  void CheckResponseAsJson() { ResponseAsJSON(); }
  void ResponseJSONValues(const ostrel::Args& values);
  template <class... A>
  void ResponseJSONValues(const A&... values) {
    ResponseJSONValues(ostrel::Args{ReplyArg(values)...});
  }
  void ResponseCodeAndMsg(std::int64_t code, std::string_view msg);
  void WriteText(std::string_view text);
  void ResponseAJSON(const SuperValue& doc);

  // --- message lists (tables.cpp) ---
  void ResponseSyncList(goutils::utils::SyncCycleList& ring, std::string_view search);
  void ResponseSyncListN(goutils::utils::SyncCycleList& ring, std::string_view search, int n);
  void ResponseSyncListNEx(goutils::utils::SyncCycleList& ring);

  std::atomic<std::int32_t> RespFlag{0};
  ResponseWriter* RespW;
  Request* ReqR;
  std::optional<SuperValue> Req;
  SuperValue Resp;
  std::string BodyBuf;
  bool EncodeJSONEscape = true;
  ostrel::Value TagData;
  std::function<bool(int)> OnAction;
  std::function<bool()> BeforeResponse;
  std::function<void()> AfterResponse;
  std::function<void(const Header& header, std::string_view body)> OnResponseFunc;
  std::function<bool(HttpRec&)> OnBeforeResponseFunc;
  std::shared_ptr<goutils::utils::Dispatch> BeforeRespLs;
  ExHookFunc OnActionEx;
  ExHookFunc OnFindEx;

 private:
  std::string FirstQueryValue(std::string_view key) const;
  bool ClaimReply() {
    std::int32_t expected = 0;
    return RespFlag.compare_exchange_strong(expected, 1);
  }
  // Steps 2 and 3 of a guarded reply: false when the before hook refuses.
  bool RunBeforeHooks(const ostrel::Value& payload);
  void RunAfterReply(std::string_view body);
  // The JSON reply of a document (after the flag, when guarded, was claimed).
  void WriteJSONDoc(const SuperValue& doc);

  std::optional<goutils::gohttp::Values> url_query_;
  std::vector<AfterResponseFunc> after_response_func_;
};

inline std::shared_ptr<HttpRec> NewHttpRec(ResponseWriter* w, Request* r) {
  return std::make_shared<HttpRec>(w, r);
}

}  // namespace myproj::prjhttputils
