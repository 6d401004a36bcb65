// HttpRec: parameter readers, body decoding and the guarded replies of the record.
#include "MyProj/PrjHttpUtils/httprec.h"

#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/utils/strnum.h"
#include "goutils/utils/trystrtotime.h"
#include "ostrel/numconv.h"

namespace myproj::prjhttputils {

namespace {

constexpr std::string_view kJSONType = "application/json";

}  // namespace

HttpRec::HttpRec(ResponseWriter* w, Request* r) : RespW(w), ReqR(r) {
  Initial();
}

void HttpRec::Initial() {
  if (!BeforeRespLs) BeforeRespLs = goutils::utils::NewDispatch(ostrel::Value(""));
  if (!Resp) Resp = myproj::wrapper::NewSVObjectCache(false);
  EncodeJSONEscape = true;
}

const goutils::gohttp::Values& HttpRec::URLQuery() {
  if (!url_query_) url_query_ = ReqR ? ReqR->url.Query() : goutils::gohttp::Values{};
  return *url_query_;
}

std::string HttpRec::FirstQueryValue(std::string_view key) const {
  if (!ReqR) return {};
  auto q = ReqR->url.Query();
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

std::int64_t HttpRec::QryAsInt(std::string_view key, std::int64_t def) {
  std::string v = FirstQueryValue(key);
  if (!v.empty()) return ostrel::StrToIntDef(v, def);
  return Req ? Req->IntByPath(key, def) : def;
}

std::int64_t HttpRec::QryAsInt64(std::string_view key, std::int64_t def) {
  std::string v = FirstQueryValue(key);
  if (!v.empty()) return ostrel::StrToInt64Def(v, def);
  return Req ? Req->Int64ByPath(key, def) : def;
}

double HttpRec::QryAsFloat64(std::string_view key, double def) {
  std::string v = FirstQueryValue(key);
  if (v.empty() && Req) v = Req->StringByPath(key, "");
  return ostrel::StrToFloat64Def(v, def);
}

std::string HttpRec::QryAsStringEx(std::string_view key, std::string_view def, bool remove) {
  if (Req) {
    std::string found;
    if (Req->CheckExistsStrFunc(key, [&](const std::string& s) { found = s; })) {
      if (remove && Req->IsObject()) Req->RemoveKey(key);
      return found;
    }
  }
  const auto& q = URLQuery();
  auto it = q.find(key);
  if (it != q.end() && !it->second.empty() && !it->second.front().empty()) {
    return it->second.front();
  }
  return std::string(def);
}

bool HttpRec::QryAsBool(std::string_view key, bool def) {
  return goutils::utils::TryStrToBool(QryAsStringEx(key, "", false), def);
}

ostrel::Time HttpRec::QryAsDateTime(std::string_view key, ostrel::Time def) {
  std::string v = FirstQueryValue(key);
  if (!v.empty()) return goutils::utils::TryStrToTime(v, def.Loc(), def);
  return Req ? Req->AsDateTime(key, def) : def;
}

void HttpRec::RangeURLParam(const std::function<bool(const std::string&, const std::string&)>& fn) {
  if (!ReqR) return;
  for (const auto& [k, v] : ReqR->url.Query()) {
    if (v.empty()) continue;
    if (!fn(k, v.front())) return;
  }
}

void HttpRec::PackRequest2JSON(SuperValue& doc) {
  RangeURLParam([&](const std::string& k, const std::string& v) {
    doc.SetKeyValue(k, v);
    return true;
  });
  if (Req) {
    Req->Range([&](std::string_view k, SuperValue& child) {
      doc.SetKeyValue(k, child.CloneCache(false));
      return true;
    });
  }
}

std::int64_t HttpRec::GetContentLength() const {
  return ReqR ? ReqR->content_length : -1;
}

std::string HttpRec::ClientAddr() const {
  return ReqR ? GetHttpClientAddr(*ReqR) : std::string();
}

ostrel::Error HttpRec::CheckReadBody() {
  if (!BodyBuf.empty() || !ReqR) return nullptr;
  auto [body, err] = ReqR->ReadAll();
  if (err) return err;
  BodyBuf = std::move(body);
  return nullptr;
}

ostrel::Error HttpRec::DecodeRequestBodyAsJSONCache(bool cache) {
  std::string body;
  if (ReqR) {
    auto [read, err] = ReqR->ReadAll();
    if (err) return err;
    body = std::move(read);
  }
  if (!body.empty()) {
    BodyBuf = std::move(body);
    Req = myproj::wrapper::NewSVObjectFromBufIfErrThenNewCache(BodyBuf, cache);
  } else if (!Req) {
    Req = myproj::wrapper::NewSVObjectCache(cache);
  }
  return nullptr;
}

ostrel::Error HttpRec::CheckDecodeBody() {
  std::string type = ReqR ? ReqR->header.Get("Content-Type") : std::string();
  for (char& c : type)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ostrel::Error err;
  // A body that does not parse reads as an empty object; one that could not be read is an
  // error.
  if (type.find("json") != std::string::npos) err = DecodeRequestBodyAsJSONCache(false);
  if (!err && type.find("text/plain") != std::string::npos) {
    err = DecodeRequestBodyAsJSONCache(false);
  }
  if (!Req) Req = myproj::wrapper::NewSVObjectCache(false);
  return err;
}

std::pair<bool, ostrel::Value> HttpRec::FindEx(int kind, const ostrel::Args& values) {
  return OnFindEx ? OnFindEx(kind, values) : std::pair<bool, ostrel::Value>{false, {}};
}

std::pair<bool, ostrel::Value> HttpRec::ActionEx(int kind, const ostrel::Args& values) {
  return OnActionEx ? OnActionEx(kind, values) : std::pair<bool, ostrel::Value>{false, {}};
}

bool HttpRec::RunBeforeHooks(const ostrel::Value& payload) {
  if (OnBeforeResponseFunc && !OnBeforeResponseFunc(*this)) return false;
  // The number of listeners called is not needed.
  if (BeforeRespLs) (void)BeforeRespLs->DispatchAll(ostrel::Value(""), ostrel::Args{payload});
  return true;
}

void HttpRec::RunAfterReply(std::string_view body) {
  if (AfterResponse) AfterResponse();
  const Header& header = RespW->Header();
  if (OnResponseFunc) OnResponseFunc(header, body);
  for (const auto& fn : after_response_func_)
    fn(header, body);
}

void HttpRec::ResponseBuf(std::string_view bytes) {
  if (!ClaimReply()) return;
  if (!RunBeforeHooks(ostrel::Value(ostrel::Bytes::Copy(bytes)))) return;
  if (!RespW) return;
  (void)RespW->Write(bytes);  // writer errors are not reported
  RunAfterReply(bytes);
}

void HttpRec::WriteJSONDoc(const SuperValue& doc) {
  if (!RespW) return;
  RespW->Header().Set("Content-Type", std::string(kJSONType));
  if (!RunBeforeHooks(ReplyArg(doc))) return;
  ostrel::Bytes json = doc.AsJSONBytes(EncodeJSONEscape);
  (void)RespW->Write(json);  // writer errors are not reported
  RunAfterReply(json.view());
}

void HttpRec::ResponseAsJSON() {
  if (!ClaimReply()) return;
  WriteJSONDoc(Resp);
}

void HttpRec::ResponseJSONValues(const ostrel::Args& values) {
  if (!ClaimReply() || !RespW) return;
  if (values.size() == 1) {
    const ostrel::Value& v = values[0];
    if (auto doc = v.As<SuperValue>()) {
      RespW->Header().Set("Content-Type", std::string(kJSONType));
      (void)RespW->Write(doc->AsJSONBytes(EncodeJSONEscape));  // errors are not reported
    } else if (v.kind() == ostrel::Kind::String || v.kind() == ostrel::Kind::Bytes) {
      RespW->Header().Set("Content-Type", std::string(kJSONType));
      if (v.kind() == ostrel::Kind::String) {
        (void)RespW->Write(v.AsString());  // errors are not reported
      } else {
        (void)RespW->Write(v.AsBytes());  // errors are not reported
      }
    }
    return;
  }
  Resp.SetKeyValues(values);
  WriteJSONDoc(Resp);
}

void HttpRec::ResponseCodeAndMsg(std::int64_t code, std::string_view msg) {
  if (!RespW) return;
  ResponseJSONValues(ostrel::Args{ostrel::Value("code"), ostrel::Value::Int64(code),
                                  ostrel::Value("msg"), ostrel::Value(msg)});
}

void HttpRec::WriteText(std::string_view text) {
  if (RespFlag.load() == 1) return;
  if (!RunBeforeHooks(ostrel::Value(text))) return;
  if (!RespW) return;
  (void)RespW->Write(text);  // writer errors are not reported
  RunAfterReply(text);
}

void HttpRec::ResponseAJSON(const SuperValue& doc) {
  WriteJSONDoc(doc);
}

}  // namespace myproj::prjhttputils
