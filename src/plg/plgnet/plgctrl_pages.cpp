// The console pages: plug-in hooks, status pages, the change log, the warning list, the
// executors' status texts, the log folder, "/sys/cmd", "/sys/reload" and "/echo".
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/dnet/memory_budget.h"
#include "goutils/dnet/tcp_client.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/utils/app_hooks.h"
#include "goutils/utils/cron.h"
#include "goutils/utils/files.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/files.h"
#include "ostrel/gotask/chantask/chan_task.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/host_paths.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "ostrel/unicode.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/change_log.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/notify.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/plgnet/plgctrl.h"

namespace plg::plgnet {
namespace {

using goutils::gohttp::Request;
using goutils::gohttp::ResponseWriter;
using myproj::wrapper::SuperValue;
namespace phu = myproj::prjhttputils;

// Bytes the host writes itself (plug-ins' menus and status texts, JSON): no type set, so the
// server labels them by their first bytes, a menu as HTML and JSON as plain text.
void RawReply(PlgHttpRec& rec, std::string_view bytes) {
  rec.ResponseBuf(bytes);
}
// Bytes that can begin with a peer's (an echoed body, executors' texts led by the names of
// groups and tasks): plain text, never sniffed into markup.
void PlainReply(ResponseWriter& w, std::string_view bytes) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(bytes);  // a lost reply is the peer's loss
}

std::string CompactJSON(const SuperValue& doc) {
  return doc.AsJSONStringEx(false, false);
}
std::string IndentJSON(const SuperValue& doc) {
  return doc.AsJSONStringEx(false, true);
}

std::string FirstQuery(const Request& r, std::string_view key) {
  const auto query = r.url.Query();
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string WorkDirText() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string() + "/";
}

std::string MemInfo() {
  const struct mallinfo2 mi = ::mallinfo2();
  const std::uint64_t sys = mi.arena + mi.hblkhd;
  const std::uint64_t heap = mi.uordblks + mi.hblkhd;
  // The C library keeps no count of live allocations; the chunk counts it has stand in.
  const std::int64_t objects = static_cast<std::int64_t>(mi.hblks);
  return ostrel::Sprintf("内存占用:%s, 存活对象:%d, HeapAlloc:%s, HeapObjects:%d\r\n",
                         goutils::utils::HumanFilesizeU(sys), objects,
                         goutils::utils::HumanFilesizeU(heap), objects);
}

// The console listener's refusals and cuts under the shares, after "auth-fail-n"; then what
// the share tables hold now: the listener's connections, the handlers of every lane and the
// peer memory budget, each with the addresses holding them.
void ShareKeys(SuperValue& s, const NetHttpPlgCtrl& ctrl) {
  const NetHttpPlgCtrl::ShareCounts n = ctrl.Shares();
  s.SetKeyValue("conn-refused-n", static_cast<std::int64_t>(n.conns_refused));
  s.SetKeyValue("conn-yielded-n", static_cast<std::int64_t>(n.conns_yielded));
  s.SetKeyValue("req-refused-n", static_cast<std::int64_t>(n.requests_refused));
  s.SetKeyValue("req-cut-n", static_cast<std::int64_t>(n.requests_cut));
  s.SetKeyValue("conn-held-n", n.conns_held);
  s.SetKeyValue("conn-addr-n", static_cast<std::int64_t>(n.conn_addresses));
  const goutils::gohttp::HandlersHeld handlers = goutils::gohttp::HeldHandlers();
  s.SetKeyValue("req-held-n", handlers.held);
  s.SetKeyValue("req-addr-n", static_cast<std::int64_t>(handlers.entries));
  const goutils::dnet::MemoryBudget& budget = goutils::dnet::PeerMemoryBudget();
  s.SetKeyValue("budget-held-n", budget.InUse());
  s.SetKeyValue("budget-addr-n", static_cast<std::int64_t>(budget.Addresses()));
}

// The keys the process and console status objects share, up to "approot".
void StatusHead(SuperValue& s, const NetHttpPlgCtrl& ctrl, const Request& r, bool process) {
  const std::int64_t secs = ProcessRunSecs();
  s.SetKeyValue("runsecs", secs);
  s.SetKeyValue("duration", goutils::utils::HumanTimeStr(secs));
  s.SetKeyValue("buildtime", plgbase::BuildTime());
  s.SetKeyValue("uuid", std::string());
  s.SetKeyValue("debugmode", goutils::utils::DebugMode.load());
  if (process) {
    s.SetKeyValue("machine-uuid", ostrel::MD5Buf(goutils::dnet::GetFirstMacAsStringEx()));
    s.SetKeyValue("rate-limit-block-n", ctrl.BlockN());
    s.SetKeyValue("rate-limit-n", ctrl.RateLimitN());
    s.SetKeyValue("rate-limit-n-per", ctrl.RateLimitNPer());
    s.SetKeyValue("auth-fail-n", ctrl.Access()->FailedLogins());
    ShareKeys(s, ctrl);
    s.SetKeyValue("goSDKVer", std::string("g++ " __VERSION__ ", C++20"));
    s.SetKeyValue("plg-alive-n", plgbase::GetPlgAliveObjectCnt());
    s.SetKeyValue("supervalue-status", myproj::wrapper::GetSuperValueStatus());
  }
  s.SetKeyValue("addr", r.remote_addr);
  s.SetKeyValue("timeunixsecs", ostrel::Time::Now().Unix());
  s.SetKeyValue("meminfo", MemInfo());
  s.SetKeyValue("starttime", goutils::utils::DateTimeString3(ctrl.StartT()));
  s.SetKeyValue("workdir", WorkDirText());
  s.SetKeyValue("approot", ostrel::GetExecuteFileDirectory());
}

SuperValue QueryDocument(PlgHttpRec& rec) {
  SuperValue params = myproj::wrapper::NewSVObject();
  for (const auto& [key, values] : rec.URLQuery()) {
    params.SetKeyValue(key, values.empty() ? std::string() : values.front());
  }
  return params;
}

// Calls a plug-in's IStatusRequest; `page` selects the answers of the "/plug/<id>" page.
void AnswerStatusRequest(plgbase::IStatusRequest& plug, PlgHttpRec& rec, bool page) {
  auto params = std::make_shared<SuperValue>(QueryDocument(rec));
  const ostrel::Value result = plug.DoStatusRequestRequest({ostrel::Value(params)});
  ResponseWriter* w = rec.RespW;
  if (result.kind() == ostrel::Kind::Error) {
    goutils::gohttp::Error(*w, ostrel::ErrText(result.AsError()), 503);
    return;
  }
  if (auto doc = result.As<SuperValue>()) {
    if (!page) {
      phu::ResponseJSON2(w, *doc);
    } else if (rec.QryAsInt("json", 0) == 1) {
      RawReply(rec, IndentJSON(*doc));
    } else if (doc->IsObject()) {
      phu::JSON2TableRec(w, "", CompactJSON(*doc));
    } else {
      phu::JSON2Table(w, "", CompactJSON(*doc));
    }
    if (doc->UseCache()) doc->Clear();
    return;
  }
  if (auto list = result.As<goutils::utils::SyncCycleList>()) {
    if (page) {
      rec.ResponseSyncListNEx(*list);
    } else {
      RawReply(rec, "request done!");
    }
    return;
  }
  if (result.kind() == ostrel::Kind::String || result.kind() == ostrel::Kind::Bytes) {
    if (result.kind() == ostrel::Kind::String) {
      RawReply(rec, result.AsString());
    } else {
      const ostrel::Bytes& bytes = result.AsBytes();
      RawReply(rec, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return;
  }
  RawReply(rec, "request done!");
}

template <class I, class Call>
bool CallHook(const ostrel::ObjectRef& plug, PlgHttpRec& rec, Call call) {
  auto hook = ostrel::As<I>(plug);
  if (!hook) return false;
  WriteHookResult(rec, call(*hook));
  return true;
}

bool doPlugHttpIndex(const ostrel::ObjectRef& plug, PlgHttpRec& rec) {
  return CallHook<IHttpIndex>(plug, rec, [&](IHttpIndex& h) { return h.OnHttpIndex(rec); });
}
bool doPlugHttpDo(const ostrel::ObjectRef& plug, PlgHttpRec& rec) {
  return CallHook<IHttpDo>(plug, rec, [&](IHttpDo& h) { return h.OnHttpDo(rec); });
}
bool doPlugHttpReload(const ostrel::ObjectRef& plug, PlgHttpRec& rec) {
  return CallHook<IHttpReload>(plug, rec, [&](IHttpReload& h) { return h.OnHttpReload(rec); });
}
bool doPlugHttpStatus(const ostrel::ObjectRef& plug, PlgHttpRec& rec) {
  if (auto status = ostrel::As<plgbase::IStatusRequest>(plug)) {
    AnswerStatusRequest(*status, rec, true);
    return true;
  }
  return CallHook<IHttpStatus>(plug, rec, [&](IHttpStatus& h) { return h.OnHttpStatus(rec); });
}

// Common steps 1 and 2 of the record pages. A body that is not JSON counts as an empty
// object; one that could not be read is answered as the error it is, and the page does not
// run (null): an empty object would load nothing and answer success.
std::shared_ptr<PlgHttpRec> OpenRec(ResponseWriter& w, Request& r) {
  auto rec = NewPlgHttpRec(&w, &r);
  if (auto err = rec->CheckDecodeBody()) {
    goutils::gohttp::ReplyBodyError(w, err);
    return nullptr;
  }
  return rec;
}

void OnHttPlugService(const NetHttpPlgCtrl& ctrl, ResponseWriter& w, Request& r) {
  auto rec = OpenRec(w, r);
  if (!rec) return;
  if (ctrl.AllowCrossAccess()) phu::AllowCrossAccessSet(&w);
  std::string_view rest = r.url.Path;
  if (rest.starts_with("/plug/")) rest.remove_prefix(6);
  if (rest.empty()) {
    goutils::gohttp::Error(w, ostrel::Sprintf("invalid url(%s)!", rest), 503);
    rec->Close();
    return;
  }
  std::string_view id = rest;
  std::string_view remainder;
  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos && slash > 0) {
    id = rest.substr(0, slash);
    remainder = rest.substr(slash);
  }
  auto plug = plgbase::FindPluginByID(id);
  if (!plug) {
    goutils::gohttp::Error(w, ostrel::Sprintf("plug:%s not found!", id), 404);
    rec->Close();
    return;
  }
  rec->PlugPath = std::string(remainder);
  bool handled = false;
  if (remainder.size() >= 2) {
    std::string_view action = remainder.substr(1);
    const std::size_t next = action.find('/');
    if (next != std::string_view::npos && next > 0) action = action.substr(0, next);
    rec->UriAction = std::string(action);
    const std::string lower = ostrel::ToLower(action);
    if (lower == "do") {
      handled = doPlugHttpDo(plug, *rec);
    } else if (lower == "status") {
      handled = doPlugHttpStatus(plug, *rec);
    } else if (lower == "reload") {
      handled = doPlugHttpReload(plug, *rec);
    }
  }
  if (!handled && !doPlugHttpIndex(plug, *rec)) {
    goutils::gohttp::Error(w, ostrel::Sprintf("plug:%s not support IHttpIndex", id), 503);
  }
  rec->Close();
}

void OnHttPlugStatus(const NetHttpPlgCtrl& ctrl, ResponseWriter& w, Request& r) {
  auto rec = OpenRec(w, r);
  if (!rec) return;
  const std::string id = rec->QryAsString("id", "");
  if (id.empty()) {
    SuperValue s = myproj::wrapper::NewSVObject();
    StatusHead(s, ctrl, r, true);
    s.SetKeyValue("time", goutils::utils::DateTimeString3(ostrel::Time::Now()));
    RawReply(*rec, IndentJSON(s));
  } else if (auto plug = plgbase::FindPluginByID(id); !plug) {
    goutils::gohttp::Error(w, ostrel::Sprintf("plug:%s not found!", id), 503);
  } else if (auto status = ostrel::As<plgbase::IStatusRequest>(plug)) {
    AnswerStatusRequest(*status, *rec, false);
  } else if (!CallHook<IHttpStatus>(plug, *rec,
                                    [&](IHttpStatus& h) { return h.OnHttpStatus(*rec); })) {
    goutils::gohttp::Error(w, ostrel::Sprintf("plug:%s not support IHttpStatus", id), 503);
  }
  rec->Close();
}

void ListRequestRecords(const NetHttpPlgCtrl& ctrl, PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("searchval", "");
  const std::int64_t n = rec.QryAsInt("n", 100);
  auto records = ctrl.ReqRecords();
  std::erase_if(records, [&](const auto& x) {
    return !search.empty() && x->Id.find(search) == std::string::npos;
  });
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a->ReqMonitor->CurrN.load() > b->ReqMonitor->CurrN.load();
  });
  SuperValue list = myproj::wrapper::NewSVArray();
  std::int64_t sn = 0;
  for (const auto& x : records) {
    if (sn > 0 && sn >= n) break;
    ++sn;
    const auto last = x->Last();
    SuperValue item = list.AppendObject();
    item.SetKeyValue("sn", sn);
    item.SetKeyValue("id", x->Id);
    item.SetKeyValue("status", ostrel::Sprintf("%d(s) %d", x->ReqMonitor->LastSpeed.load(),
                                               x->ReqMonitor->CurrN.load()));
    item.SetKeyValue("last", ostrel::DateTimeString2(last.last_req_t));
    item.SetKeyValue("head", last.req_head);
    item.SetKeyValue("from", last.from_addr);
  }
  if (rec.QryAsInt("json", 0) == 1) {
    phu::ResponseAsJSONBuf(rec.RespW, CompactJSON(list));
  } else {
    phu::JSON2Table(rec.RespW, "", CompactJSON(list));
  }
}

void OnHttPlugStatusList(const NetHttpPlgCtrl& ctrl, ResponseWriter& w, Request& r) {
  auto rec = OpenRec(w, r);
  if (!rec) return;
  switch (rec->QryAsInt("type", 0)) {
    case 99: {
      SuperValue s = myproj::wrapper::NewSVObject();
      StatusHead(s, ctrl, r, false);
      s.SetKeyValue("auth-fail-n", ctrl.Access()->FailedLogins());
      ShareKeys(s, ctrl);
      s.SetKeyValue("http-allow-cross-access", ctrl.AllowCrossAccess());
      s.SetKeyValue("time", goutils::utils::DateTimeString3(ostrel::Time::Now()));
      if (rec->QryAsInt("json", 0) == 1) {
        phu::ResponseAsJSONBuf(&w, IndentJSON(s));
      } else {
        phu::JSON2TableRec(&w, "", CompactJSON(s));
      }
      break;
    }
    case 98:
      w.WriteHeader(200);
      break;
    case 1:
      ListRequestRecords(ctrl, *rec);
      break;
    default: {
      ostrel::BytesBuilder b;
      phu::AppendIndexBody(b, "statuslist?type=99", "status");
      phu::AppendIndexBody(b, "statuslist?type=1&n=100&searchval=", "lst");
      phu::AppendIndexBody(b, "status/workers?id=&detail=0", "workers");
      phu::AppendIndexBody(b, "status/ostrel/workers?id=&detail=0", "ostrelworkers");
      phu::AppendIndexBody(b, "status/ostrel/chantask?id=&all=0", "ostrelchantask");
      phu::AppendIndexBody(b, "changed", "changed");
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)phu::ResponseBodyHtml(&w, b.String());  // a lost reply is the peer's loss
    }
  }
  rec->Close();
}

template <class Executor>
void ExecutorStatus(const Executor& exec, ResponseWriter& w, Request& r) {
  const std::string id = FirstQuery(r, "id");
  if (!id.empty()) return PlainReply(w, exec.GroupStatus(ostrel::Value(id)));
  if (FirstQuery(r, "detail") == "1") {
    return PlainReply(
        w, exec.DetailsEx2(true, 0, FirstQuery(r, "searchval"), FirstQuery(r, "exclusive")));
  }
  PlainReply(w, exec.StatusString());
}

void OnHttPlugDo(ResponseWriter& w, Request& r) {
  auto rec = OpenRec(w, r);
  if (!rec) return;
  const std::string id = rec->QryAsString("id", "");
  auto plug = plgbase::FindPluginByID(id);
  if (!plug) {
    goutils::gohttp::Error(w, ostrel::Sprintf("plug:%s not found!", id), 503);
  } else if (!doPlugHttpDo(plug, *rec)) {
    goutils::gohttp::Error(w, ostrel::Sprintf("plug:%s not support IHttpDo", id), 503);
  }
  rec->Close();
}

void OnHttPlugChanged(ResponseWriter& w, Request& r) {
  auto rec = OpenRec(w, r);
  if (!rec) return;
  SuperValue list = myproj::wrapper::NewSVArray();
  // The count is the length of the list, which the page shows whole.
  (void)plgbase::GetPlgChangedData(list, rec->QryAsString("searchval", ""));
  if (rec->QryAsInt("json", 0) == 1) {
    RawReply(*rec, IndentJSON(list));
  } else {
    const std::string captions =
        R"({"sn":"sn","id":"id","type":"type","err":"err","t":"time","conf":"conf"})";
    SuperValue columns = myproj::wrapper::NewSVArray();
    for (auto [id, width] : {std::pair{"id", "150px"}, std::pair{"t", "180px"},
                             std::pair{"err", "180px"}, std::pair{"conf", "500px"}}) {
      SuperValue col = columns.AppendObject();
      col.SetKeyValue("id", std::string(id));
      col.SetKeyValue("width", std::string(width));
    }
    phu::JSON2TableEx(&w, captions, CompactJSON(list), &columns);
  }
  rec->Close();
}

void OnHttpCmd(ResponseWriter& w, Request& r) {
  // A body whose type names neither JSON nor plain text counts as an empty object; the
  // console's guard has refused cross-site requests already.
  auto rec = OpenRec(w, r);
  if (!rec) return;
  auto loaded = plgbase::ReloadPlgFromJSON(*rec->Req);
  if (loaded.err) {
    rec->ResponseJSONValues("code", -1, "errcode", loaded.code, "msg", ostrel::ErrText(loaded.err));
  } else if (!loaded.obj) {
    rec->ResponseJSONValues("code", 0);
  } else if (auto doc = ostrel::As<SuperValue>(loaded.obj)) {
    phu::ResponseJSON2(&w, *doc);
  } else {
    w.WriteHeader(200);
  }
}

void OnHttpReload(ResponseWriter& w, Request& r) {
  // A panic is written as a dump by the handler; the request ends without a reply.
  (void)goutils::utils::PanicHandler([&] {
    auto rec = OpenRec(w, r);
    if (!rec) return;
    (void)plgbase::PubNotify("/plug/reload", {ostrel::Value("reload")});  // none listening is fine
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rec->ResponseJSONValues("code", 0);
  });
}

void OnEcho(ResponseWriter& w, Request& r) {
  auto [body, err] = r.ReadAll();
  if (err) return goutils::gohttp::ReplyBodyError(w, err);
  if (!body.empty()) return PlainReply(w, body);
  PlainReply(w, ostrel::Sprintf("{\"msg\":\"hello\", \"t\":%d}", ostrel::Time::Now().Unix()));
}

}  // namespace

void NetHttpPlgCtrl::RegisterPages() {
  auto mux = Mux();
  std::weak_ptr<NetHttpPlgCtrl> weak = std::static_pointer_cast<NetHttpPlgCtrl>(shared_from_this());
  // Pages that read the console's state answer 503 once it is gone.
  auto with_ctrl = [weak](void (*page)(const NetHttpPlgCtrl&, ResponseWriter&, Request&)) {
    return [weak, page](ResponseWriter& w, Request& r) {
      if (auto self = weak.lock()) return page(*self, w, r);
      goutils::gohttp::Error(w, "console closed", 503);
    };
  };
  auto add = [&](std::string_view path, goutils::gohttp::HandlerRef page) {
    if (!mux->RegisterHandler(path, Guarded(std::move(page)), PageRoute())) return;
    ostrel::MutexLock lock(mu_);
    pages_.emplace_back(path);
  };
  auto add_page = [&](std::string_view path, goutils::gohttp::HandlerFunc page) {
    add(path, goutils::gohttp::MakeHandler(std::move(page)));
  };
  add_page("/echo", OnEcho);
  add_page("/plug/", with_ctrl(OnHttPlugService));
  add_page("/sys/cmd", OnHttpCmd);
  add_page("/sys/reload", OnHttpReload);
  add_page("/plug/warning", [](ResponseWriter& w, Request&) {
    phu::ResponseWarningList(&w, plgbase::PlgWarningList(), "");
  });
  add_page("/plug/status", with_ctrl(OnHttPlugStatus));
  add_page("/plug/statuslist", with_ctrl(OnHttPlugStatusList));
  add_page("/plug/status/workers", [](ResponseWriter& w, Request& r) {
    ExecutorStatus(goutils::utils::DefaultWorkers(), w, r);
  });
  add_page("/plug/status/ostrel/workers", [](ResponseWriter& w, Request& r) {
    ExecutorStatus(ostrel::gotask::grouptask::DefaultGroupTask(), w, r);
  });
  add_page("/plug/status/ostrel/chantask", [](ResponseWriter& w, Request& r) {
    PlainReply(w, ostrel::gotask::chantask::DefaultChanTaskHub().StatusDetails(
                      FirstQuery(r, "all") == "1" ? 1 : 0));
  });
  add_page("/plug/status/cron", [](ResponseWriter& w, Request&) {
    (void)goutils::utils::CheckDefaultCron();  // the page shows the cron, made or found
    w.WriteHeader(200);
  });
  add_page("/plug/do", OnHttPlugDo);
  add_page("/plug/changed", OnHttPlugChanged);
  // The log folder is the host's; what it holds is shown, never run in the console's origin.
  ostrel::RegisterHostPath("log/", ostrel::HostPathKind::kFolder);
  auto logs = goutils::httpfs::FileServer(std::make_shared<goutils::httpfs::Dir>("log/"), 0,
                                          [](ResponseWriter&, Request&) { return true; });
  logs->Sandboxed = true;
  add("/plug/logs/", goutils::gohttp::StripPrefix("/plug/logs/", logs));
}

}  // namespace plg::plgnet
