// InnerHttp: registration of a plug-in's interfaces, their JSON handlers and traces.
#include "plg/plgnet/inner_http.h"

#include <chrono>

#include "MyProj/PrjHttpUtils/httprec.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/mask.h"
#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"
#include "plg/plgnet/head_text.h"

namespace plg::plgnet {
namespace {

bool BoolText(std::string_view text) {
  return text == "true" || text == "TRUE" || text == "1" || text == "YES" || text == "yes" ||
         text == "是";
}

std::string NormaliseApiName(std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  return "/" + std::string(name);
}

// The start of a body as a trace keeps it: masked whole, so a cut cannot split a secret out
// of its mask, then cut at a character boundary.
std::string TraceBody(std::string_view body) {
  std::string text = ostrel::MaskSecrets(body);
  text.resize(ostrel::Utf8CutBefore(text, kTraceBodyBytes));
  return text;
}

}  // namespace

std::shared_ptr<InnerHttp> NewInnerHttp(std::weak_ptr<ostrel::Object> owner) {
  return std::make_shared<InnerHttp>(std::move(owner));
}

ostrel::Error InnerHttp::ReloadConf(const myproj::wrapper::SuperValue* conf) {
  {
    ostrel::MutexLock lock(mu_);
    if (!tracelst_) tracelst_ = goutils::utils::NewSyncCycleList();
  }
  if (conf == nullptr || !*conf) return nullptr;
  if (conf->Exists("http-allow-cross-access")) {
    allow_cross_.store(BoolText(conf->StringByName("http-allow-cross-access", "")));
  }
  trace_flag_.store(static_cast<std::uint8_t>(conf->AsInt64("trace-debug", 0)));
  if (conf->Exists("api-prefix")) {
    std::string prefix = conf->StringByName("api-prefix", "");
    if (prefix.ends_with('/')) prefix.pop_back();
    bool changed = false;
    {
      ostrel::MutexLock lock(mu_);
      if (prefix != api_prefix_) {
        changed = !api_prefix_.empty();
        api_prefix_ = prefix;
      }
    }
    if (changed) RemoveAllPaths();
  }
  return nullptr;
}

void InnerHttp::CheckRegisterApiURI(std::string_view name, goutils::gohttp::HandlerRef handler,
                                    std::uint64_t max_body_bytes) {
  const std::string key = NormaliseApiName(name);
  CheckRegisterApi(key, GetApiPrefix() + key, std::move(handler), max_body_bytes);
}

void InnerHttp::CheckRegisterApi(const std::string& name, const std::string& full_path,
                                 goutils::gohttp::HandlerRef handler,
                                 std::uint64_t max_body_bytes) {
  const std::string stored = api_uri_map_.Get(name, std::string());
  if (stored == full_path) return;
  if (!stored.empty()) goutils::gohttp::UnHandle(stored);
  api_uri_map_.Set(name, full_path);
  if (!full_path.empty()) {
    goutils::gohttp::HttpHandle(full_path, std::move(handler), {.max_body_bytes = max_body_bytes});
  }
}

void InnerHttp::CheckRegisterJSONApi(std::string_view name, JSONApiFunc fn,
                                     JSONApiOptions options) {
  std::weak_ptr<InnerHttp> weak = weak_from_this();
  auto handler = [weak, fn = std::move(fn), admit = std::move(options.admit)](
                     goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r) {
    auto self = weak.lock();
    myproj::prjhttputils::HttpRec rec(&w, &r);
    const bool cross = self && self->AllowCrossAccess();
    if (cross) myproj::prjhttputils::AllowCrossAccessSet(&w);
    if (r.method == "OPTIONS") {
      rec.ResponseText("succ");
      return;
    }
    if (admit) {
      // A refused request is traced with its body unread.
      if (self) self->CheckInitial(rec);
      if (!admit(rec)) return;
    }
    const bool cache = self && self->UseSvCache.load();
    // A body that does not parse leaves an empty object, which is what fn gets; one that
    // could not be read is answered as an error and fn is not called.
    if (auto err = rec.DecodeRequestBodyAsJSONCache(cache)) {
      return goutils::gohttp::ReplyBodyError(w, err);
    }
    if (!rec.Req) rec.Req = myproj::wrapper::NewSVObjectCache(cache);
    if (self) self->CheckInitial(rec);
    fn(rec);
    if (cache && rec.Req) rec.Req->Clear();
  };
  CheckRegisterApiURI(name, goutils::gohttp::MakeHandler(std::move(handler)),
                      options.max_body_bytes);
}

void InnerHttp::CheckInitial(myproj::prjhttputils::HttpRec& rec) {
  if (AllowCrossAccess()) myproj::prjhttputils::AllowCrossAccessSet(rec.RespW);
  if (TraceFlag() != 1 || rec.ReqR == nullptr) return;
  auto list = Tracelst();
  if (!list) return;
  const goutils::gohttp::Request& r = *rec.ReqR;
  std::string text = ostrel::Sprintf("[%s]请求参数\n", rec.ClientAddr());
  text += ostrel::Sprintf("url:%s\n", r.request_uri);
  text += ostrel::Sprintf("Method:%s\n", r.method);
  text += MaskedHeaderText(r.header, "\n");
  text += "\n";
  text += TraceBody(rec.BodyBuf);
  text += "\n";
  const auto start = std::chrono::steady_clock::now();
  rec.OnResponseFunc = [list, text = std::move(text), start](const goutils::gohttp::Header& header,
                                                             std::string_view body) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::string out = text;
    out += ostrel::Sprintf("响应(%d ms)\n", static_cast<std::int64_t>(ms));
    out += MaskedHeaderText(header, "\n");
    out += "\n";
    out += TraceBody(body);
    out += "\n";
    list->LogMsg("%s", ostrel::MaskSecrets(out));
  };
}

void InnerHttp::UnRegisterApi(std::string_view name) {
  const std::string key = NormaliseApiName(name);
  const std::string stored = api_uri_map_.Get(key, std::string());
  if (!stored.empty()) goutils::gohttp::UnHandle(stored);
  api_uri_map_.Remove(key);
}

void InnerHttp::RemoveAllPaths() {
  api_uri_map_.Range([](const std::string&, const std::string& path) {
    if (!path.empty()) goutils::gohttp::UnHandle(path);
    return true;
  });
}

void InnerHttp::Release() {
  RemoveAllPaths();
  ostrel::MutexLock lock(mu_);
  owner_.reset();
}

std::string InnerHttp::GetApiPrefix() const {
  ostrel::MutexLock lock(mu_);
  return api_prefix_;
}

std::shared_ptr<goutils::utils::SyncCycleList> InnerHttp::Tracelst() const {
  ostrel::MutexLock lock(mu_);
  return tracelst_;
}

void InnerHttp::FillHttpStatus(myproj::wrapper::SuperValue& status) const {
  status.SetKeyValue("api-prefix", GetApiPrefix());
  status.SetKeyValue("trace-debug", static_cast<int>(TraceFlag()));
  status.SetKeyValue("allow-cross", AllowCrossAccess());
  status.SetKeyValue("handle-cnt", api_uri_map_.Count());
}

}  // namespace plg::plgnet
