// The application variables plug-in: configured, URL and variable-list process variables,
// their refetch and the status page.
#include "plg/plgutils/app_vars_plg.h"

#include <vector>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/url.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/zhttp/http_client.h"
#include "ostrel/base64.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/mask.h"
#include "ostrel/numconv.h"
#include "ostrel/timeutil.h"

namespace plg::plgutils {
namespace {

namespace phu = myproj::prjhttputils;
using myproj::wrapper::SuperValue;

constexpr std::string_view kMasked = ostrel::kMaskedSecret;

bool Contains(std::string_view text, std::string_view part) {
  return part.empty() || text.find(part) != std::string_view::npos;
}

void ReplyRows(plgnet::PlgHttpRec& rec, const SuperValue& rows) {
  if (rec.QryAsInt("json", 0) == 1) {
    phu::ResponseAsJSONBuf(rec.RespW, rows.AsJSONStringEx(false, false));
  } else {
    phu::JSON2Table(rec.RespW, "", rows.AsJSONStringEx(false, false));
  }
}

}  // namespace

ostrel::Result<std::string> ParseUrlVarBody(std::string_view body) {
  if (body.empty()) return {"", nullptr};
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(body);
  if (err || !doc) {
    if (body == "err") return {"", ostrel::NewError("response err from server")};
    if (body.size() > 2 && body.starts_with("err"))
      return {"", ostrel::NewError(std::string(body))};
    return {std::string(body), nullptr};
  }
  if (!doc->IsObject()) return {"", nullptr};
  if (doc->AsInt64("code", 0) != 0) return {"", ostrel::NewError(doc->AsString("msg", ""))};
  return {doc->AsString("val", ""), nullptr};
}

ostrel::Result<std::string> DecodeVarlstValue(std::string_view text) {
  std::string std64;
  std64.reserve(text.size() + 3);
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=' || c == '+' || c == '/') {
      return {"", ostrel::Errorf("illegal base64 data at input byte %d", i)};
    }
    std64 += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (std64.size() % 4 != 1) std64.append((4 - std64.size() % 4) % 4, '=');
  auto [bytes, err] = ostrel::Base64Decode(std64);
  if (err) return {"", err};
  return {std::string(bytes.begin(), bytes.end()), nullptr};
}

ostrel::Error CheckFetchUrl(std::string_view url, bool allow_insecure) {
  if (allow_insecure || goutils::gohttp::IsHttpsUrl(url)) return nullptr;
  return ostrel::Errorf("url must use https (set \"allow-insecure-url\": 1 to allow): %s", url);
}

// The value of a URL: the body of a plain GET read as a variable value.
ostrel::Result<std::string> GetUrlVarRawValue(std::string_view url, bool allow_insecure) {
  if (auto err = CheckFetchUrl(url, allow_insecure)) return {"", err};
  auto [body, err] = goutils::zhttp::HttpGet(url);
  if (err) return {"", err};
  return ParseUrlVarBody(body);
}

VarFromURLItem::VarFromURLItem(const std::shared_ptr<PlgUtilAppVars>& owner, std::string key,
                               std::string url, bool allow_insecure)
    : key_(std::move(key)), url_(std::move(url)), allow_insecure_(allow_insecure), owner_(owner) {}

bool VarFromURLItem::Reload() {
  ostrel::WriterLock fetching(lk_);
  auto [value, err] = GetUrlVarRawValue(url_, allow_insecure_);
  if (err) {
    LogMsg("[%s]url:%s, load err:%s", key_, ostrel::MaskSecrets(url_),
           ostrel::MaskSecrets(ostrel::ErrText(err)));
    return false;
  }
  std::string old;
  {
    ostrel::MutexLock lock(mu_);
    if (value == val_) return true;
    old = val_;
    val_ = value;
    uptime_ = ostrel::Time::Now();
  }
  // Fetched values may be secrets whatever their names: the list says only that one changed.
  LogMsg("[%s]url:%s, value update:%s->%s", key_, ostrel::MaskSecrets(url_), kMasked, kMasked);
  return true;
}

void VarFromURLItem::PushMsg(std::string_view msg) {
  std::shared_ptr<PlgUtilAppVars> owner;
  {
    ostrel::MutexLock lock(mu_);
    owner = owner_.lock();
  }
  if (owner) owner->MsgList()->PushMsg(msg);
}

void VarFromURLItem::DropOwner() {
  ostrel::MutexLock lock(mu_);
  owner_.reset();
}

std::string VarFromURLItem::Val() const {
  ostrel::MutexLock lock(mu_);
  return val_;
}

ostrel::Time VarFromURLItem::Uptime() const {
  ostrel::MutexLock lock(mu_);
  return uptime_;
}

ostrel::Error PlgUtilAppVars::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  ostrel::MutexLock serial(reload_mu_);
  Clean();
  const bool allow_insecure = conf.AsInt64("allow-insecure-url", 0) == 1;
  if (auto vars = conf.ValueByName("vars")) {
    vars->Range([&](std::string_view key, SuperValue& child) {
      std::string text = child.String();
      goutils::utils::RegisterFactoryVar(ostrel::Value(std::string(key)), ostrel::Value(text));
      ostrel::MutexLock lock(mu_);
      lst_[std::string(key)] = std::move(text);
      return true;
    });
  }
  auto self = std::static_pointer_cast<PlgUtilAppVars>(shared_from_this());
  if (auto urls = conf.ValueByName("varsfromurl")) {
    urls->Range([&](std::string_view key, SuperValue& child) {
      auto item =
          std::make_shared<VarFromURLItem>(self, std::string(key), child.String(), allow_insecure);
      if (!item->Reload()) return true;
      goutils::utils::RegisterFactoryVar(ostrel::Value(std::string(key)),
                                         ostrel::Value(item->Val()));
      ostrel::MutexLock lock(mu_);
      lst_[std::string(key)] = std::move(item);
      return true;
    });
  }
  {
    ostrel::MutexLock lock(mu_);
    allow_insecure_ = allow_insecure;
    varlsturl_ = conf.AsString("varlst-url", "");
    if (conf.Exists("varlst-prefix")) {
      std::string prefix = conf.AsString("varlst-prefix", "");
      if (prefix != varlstprefix_) {
        varlstprefix_ = std::move(prefix);
        varlstval_.clear();
      }
    }
  }
  ReloadVarlst();
  const ostrel::Duration interval =
      std::chrono::seconds(conf.AsInt64("varsfromurl-reload-interval-secs", 10));
  std::shared_ptr<goutils::utils::Timer> timer;
  {
    ostrel::MutexLock lock(mu_);
    if (!reload_timer_) {
      reload_timer_ = goutils::utils::NewTimer(wheel_);
      std::weak_ptr<PlgUtilAppVars> weak = self;
      reload_timer_->OnTimer = [weak](const ostrel::Value&) {
        if (auto plug = weak.lock()) plug->Refetch();
      };
    }
    timer = reload_timer_;
  }
  timer->ConfigInterval(interval, 0);
  return nullptr;
}

void PlgUtilAppVars::Clean() {
  std::map<std::string, Entry> old;
  {
    ostrel::MutexLock lock(mu_);
    old.swap(lst_);
  }
  for (auto& [name, entry] : old) {
    if (std::holds_alternative<VarlstRef>(entry)) continue;
    goutils::utils::UnRegisterFactoryVar(ostrel::Value(name));
    if (auto* item = std::get_if<std::shared_ptr<VarFromURLItem>>(&entry)) (*item)->DropOwner();
  }
}

void PlgUtilAppVars::Refetch() {
  if (IsRelease()) return;
  ostrel::MutexLock serial(reload_mu_);
  std::vector<std::shared_ptr<VarFromURLItem>> items;
  {
    ostrel::MutexLock lock(mu_);
    for (auto& [name, entry] : lst_) {
      if (auto* item = std::get_if<std::shared_ptr<VarFromURLItem>>(&entry)) items.push_back(*item);
    }
  }
  for (auto& item : items) {
    if (item->Reload()) {
      goutils::utils::RegisterFactoryVar(ostrel::Value(item->Key()), ostrel::Value(item->Val()));
    }
  }
  ReloadVarlst();
}

void PlgUtilAppVars::ReloadVarlst() {
  std::string url;
  bool allow_insecure = false;
  {
    ostrel::MutexLock lock(mu_);
    url = varlsturl_;
    allow_insecure = allow_insecure_;
  }
  if (url.empty()) return;
  auto [text, err] = GetUrlVarRawValue(url, allow_insecure);
  if (err) {
    MsgList()->LogMsg("varlst reload err, url:%s, err:%s", ostrel::MaskSecrets(url),
                      ostrel::MaskSecrets(ostrel::ErrText(err)));
    return;
  }
  {
    ostrel::MutexLock lock(mu_);
    if (text == varlstval_) return;
    varlstval_ = text;
    varlstlastchanged_ = ostrel::Time::Now();
  }
  MsgList()->LogMsg("varlst val has changed:%s", kMasked);
  RegisterVarlst(text);
}

void PlgUtilAppVars::RegisterVarlst(std::string_view text) {
  std::string prefix;
  {
    ostrel::MutexLock lock(mu_);
    prefix = varlstprefix_;
  }
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The decoder skips carriage returns anyway; dropping the line's own one keeps a list
    // written with CR LF from naming variables with a trailing CR.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) continue;
    const std::string full = prefix + std::string(name);
    auto [value, err] = DecodeVarlstValue(colon == std::string_view::npos ? std::string_view()
                                                                          : line.substr(colon + 1));
    if (err) {
      MsgList()->LogMsg("varlst decode err, key:%s, err:%s", full, ostrel::ErrText(err));
    } else {
      goutils::utils::RegisterFactoryVar(ostrel::Value(full), ostrel::Value(value));
    }
    ostrel::MutexLock lock(mu_);
    lst_[full] = VarlstRef{};
    lst_varlst_[full] = 1;
  }
  std::vector<std::string> gone;
  {
    ostrel::MutexLock lock(mu_);
    for (auto it = lst_varlst_.begin(); it != lst_varlst_.end();) {
      if (it->second == 0) {
        gone.push_back(it->first);
        lst_.erase(it->first);
        it = lst_varlst_.erase(it);
      } else {
        it->second = 0;
        ++it;
      }
    }
  }
  for (const auto& name : gone)
    goutils::utils::UnRegisterFactoryVar(ostrel::Value(name));
}

std::vector<std::string> PlgUtilAppVars::RegisteredNames() const {
  ostrel::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, entry] : lst_)
    out.push_back(name);
  return out;
}

ostrel::Result<ostrel::Value> PlgUtilAppVars::OnObjectNotify(const ostrel::Value&, int kind,
                                                             const ostrel::Value& arg) {
  if (kind == 2) {
    auto conf = arg.As<SuperValue>();
    if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
    return {ostrel::Value(), ReloadConf(*conf)};
  }
  if (kind == 1) {
    Release();
    ostrel::MutexLock serial(reload_mu_);
    Clean();
    std::shared_ptr<goutils::utils::Timer> timer;
    {
      ostrel::MutexLock lock(mu_);
      timer = reload_timer_;
    }
    if (timer) timer->Close();
  }
  return {ostrel::Value(), nullptr};
}

plgnet::HookResult PlgUtilAppVars::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  switch (rec.QryAsInt("type", 0)) {
    case 99: {
      SuperValue s = myproj::wrapper::NewSVObject();
      s.SetKeyValue("now", ostrel::NowString());
      phu::JSON2TableRec(rec.RespW, "", s.AsJSONStringEx(false, false));
      break;
    }
    case 98:
      if (auto list = MsgList()) rec.ResponseSyncListNEx(*list);
      break;
    case 1:
      ListAllVars(rec);
      break;
    case 2:
      ListRegistered(rec);
      break;
    default: {
      ostrel::BytesBuilder b;
      phu::AppendIndexBody(b, "status?type=99", "status");
      phu::AppendIndexBody(b, "status?type=98&searchval=", "msg-list");
      phu::AppendIndexBody(b, "status?type=2&searchval=", "register-list");
      phu::AppendIndexBody(b, "status?type=1&searchval=", "vars-list");
      rec.RespW->Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)phu::ResponseBodyHtml(rec.RespW, b.String());  // a lost reply is the peer's loss
    }
  }
  return {};
}

bool PlgUtilAppVars::ShownMasked(const std::string& name) const {
  if (ostrel::IsSecretName(name)) return true;
  ostrel::MutexLock lock(mu_);
  auto it = lst_.find(name);
  return it != lst_.end() && !std::holds_alternative<std::string>(it->second);
}

void PlgUtilAppVars::ListAllVars(plgnet::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("searchval", "");
  SuperValue rows = myproj::wrapper::NewSVArray();
  goutils::utils::RangeFactoryVarsFuncEx(
      1,
      [&](const std::string& name, const ostrel::Value& v) {
        // A masked value is not searched either, or the search would spell it out.
        return Contains(name, search) ||
               (!ShownMasked(name) && Contains(ostrel::GetStrValue(v, ""), search));
      },
      [](const goutils::utils::KvPair& a, const goutils::utils::KvPair& b) {
        return a.Key < b.Key;
      },
      [&](const std::string& name, const ostrel::Value& v) {
        SuperValue row = rows.AppendObject();
        row.SetKeyValue("key", name);
        row.SetKeyValue("value",
                        ShownMasked(name) ? std::string(kMasked) : ostrel::GetStrValue(v, ""));
        return true;
      });
  ReplyRows(rec, rows);
}

void PlgUtilAppVars::ListRegistered(plgnet::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("searchval", "");
  std::map<std::string, Entry> entries;
  std::string varlsturl;
  ostrel::Time varlsttime;
  {
    ostrel::MutexLock lock(mu_);
    entries = lst_;
    varlsturl = varlsturl_;
    varlsttime = varlstlastchanged_;
  }
  SuperValue rows = myproj::wrapper::NewSVArray();
  for (const auto& [name, entry] : entries) {
    if (!Contains(name, search)) continue;
    const bool configured = std::holds_alternative<std::string>(entry);
    const bool masked = !configured || ostrel::IsSecretName(name);
    SuperValue row = rows.AppendObject();
    row.SetKeyValue("key", name);
    if (auto* item = std::get_if<std::shared_ptr<VarFromURLItem>>(&entry)) {
      row.SetKeyValue("register-val", ostrel::MaskSecrets((*item)->Url()));
      row.SetKeyValue("uptime", ostrel::DateTimeString2((*item)->Uptime()));
    } else if (!configured) {
      row.SetKeyValue("register-val", ostrel::MaskSecrets(varlsturl));
      row.SetKeyValue("uptime", ostrel::DateTimeString2(varlsttime));
    } else {
      row.SetKeyValue("register-val", masked ? std::string(kMasked) : std::get<std::string>(entry));
      row.SetKeyValue("reloadTime", "");
    }
    auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(name));
    if (found) {
      row.SetKeyValue("final-val", masked ? std::string(kMasked) : ostrel::GetStrValue(value, ""));
    }
  }
  ReplyRows(rec, rows);
}

ostrel::Result<ostrel::Value> CreatePlgUtilAppVarsFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgUtilAppVars>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
