// The region plug-in: configuration, loading the region file, downloads and lookups.
#include "plg/plgutils/gis_region_plg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "MyProj/PrjHttpClt/http_clt.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/url.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/files.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/files.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/host_paths.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "ostrel/unicode.h"
#include "plg/plgutils/data_file.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

// "attr" as loaded: a text as it is, an object as its JSON text.
std::string AttrText(const SuperValue& row) {
  auto attr = row.ValueByName("attr");
  if (!attr) return {};
  if (attr->IsObject() || attr->IsArray()) return attr->AsJSONStringEx(false, false);
  return attr->String();
}

std::shared_ptr<const ostrel::StrMap> ParseAttr(const SuperValue& row) {
  auto map = std::make_shared<ostrel::StrMap>();
  auto attr = row.ValueByName("attr");
  if (!attr) return map;
  if (attr->IsObject()) {
    attr->Range([&](std::string_view key, SuperValue& child) {
      if (!key.empty()) map->Set(ostrel::ToLower(key), child.String());
      return true;
    });
    return map;
  }
  const std::string text = attr->String();
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    const std::string_view pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    const std::string key = ostrel::ToLower(pair.substr(0, eq));
    if (key.empty()) continue;
    map->Set(key, eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
  }
  return map;
}

// Writes the bytes to a new file (an old one of the name is removed first) readable by the
// owner only: fetched data.
ostrel::Error WriteNewFile(const std::string& name, std::string_view bytes) {
  (void)::unlink(name.c_str());  // a left-over from an interrupted download
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ostrel::NewError(ostrel::Sprintf("open %s: %s", name, std::strerror(errno)));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return ostrel::NewError(ostrel::Sprintf("write %s: %s", name, std::strerror(e)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    return ostrel::NewError(ostrel::Sprintf("close %s: %s", name, std::strerror(errno)));
  }
  return nullptr;
}

ostrel::Error Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return nullptr;
  return ostrel::NewError(ostrel::Sprintf("rename %s %s: %s", from, to, std::strerror(errno)));
}

}  // namespace

ostrel::Error GisRegionPlg::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  bool changed = false;
  {
    ostrel::MutexLock lock(mu_);
    if (!configured_) {
      configured_ = true;
      Messages().Ensure();
      Messages().SetShowLvl(0);
    }
    Messages().SetShowLvl(static_cast<std::int8_t>(conf.AsInt64("msgshowlvl", MsgShowLvl())));
    std::string url = conf.StringByName("url", "");
    if (!url.empty()) {
      url = goutils::utils::ReplacePlaceholder(url, "$$", "$$");
      changed = changed || url != url_;
      url_ = std::move(url);
    }
    std::string file = conf.StringByName("local-file", "");
    if (!file.empty()) {
      changed = changed || file != localfile_;
      localfile_ = std::move(file);
    }
    allow_insecure_url_ = conf.AsInt64("allow-insecure-url", 0) == 1;
  }
  if (changed) ReloadData();
  // Keeps the plug-in on the patrol list while configured, as every plug-in does.
  (void)ostrel::gotask::DefaultPatrolTask().AddTask(Value(GetPlugID()), std::chrono::seconds(30),
                                                    [](const Value&, const ostrel::Args&) {});
  return nullptr;
}

ostrel::Error GisRegionPlg::Close() {
  (void)PlgBase::Close();                                                 // always succeeds
  (void)ostrel::gotask::DefaultPatrolTask().DelTask(Value(GetPlugID()));  // as in ReloadConf
  return nullptr;
}

std::vector<std::shared_ptr<const GisRegionEntry>> GisRegionPlg::GetRegionlst(
    std::string_view type) const {
  auto index = index_.Load();
  if (!index) return {};
  return index->List(type);
}

Value GisRegionPlg::GetValue(int kind, const ostrel::Args& args) {
  if (kind != 1 || args.size() < 2) return Value();
  auto as_double = [](const Value& v) {
    return v.kind() == ostrel::Kind::Float64 ? v.AsFloat() : 0.0;
  };
  const double x = as_double(args[0]);
  const double y = as_double(args[1]);
  if (x == 0 || y == 0) return Value();  // a NaN is not 0 and goes on
  const std::string type =
      args.size() > 2 && args[2].kind() == ostrel::Kind::String ? args[2].AsString() : "";
  auto index = index_.Load();
  if (!index) return Value();
  const GisRegionEntry* found = index->Find(x, y, type);
  if (!found) return Value();
  // Callers get a map of their own; the snapshot's is shared.
  return Value(
      ostrel::List{Value(found->Id), Value(std::make_shared<ostrel::StrMap>(*found->attr))});
}

void GisRegionPlg::SetLastWarn(std::string text) {
  ostrel::MutexLock lock(mu_);
  last_warn_ = std::move(text);
}

std::string GisRegionPlg::LastWarn() const {
  ostrel::MutexLock lock(mu_);
  return last_warn_;
}

std::string GisRegionPlg::LastReloadMsg() const {
  ostrel::MutexLock lock(mu_);
  return last_reload_msg_;
}

void GisRegionPlg::ReloadData() {
  const auto start = std::chrono::steady_clock::now();
  std::string file, url;
  {
    ostrel::MutexLock lock(mu_);
    file = localfile_;
    url = url_;
  }
  std::int64_t applied = 0;
  {
    ostrel::MutexLock lock(load_mu_);
    bool loaded = false;
    ostrel::RegisterHostPath(file);
    if (!file.empty() && ostrel::FileIsExists(file)) {
      auto [n, err] = ReloadFromFile();
      if (!err) {
        loaded = true;
        applied = n;
      }
    }
    if (!loaded && !url.empty()) {
      if (ostrel::Error err = DownLoadLocked()) {
        const std::string text = ostrel::MaskSecrets(ostrel::ErrText(err));
        LogWarnMessage(1, "%s", text);
        SetLastWarn(text);
      } else {
        auto [n, load_err] = ReloadFromFile();
        applied = load_err ? 0 : n;
        loaded = !load_err;
      }
    }
    if (loaded) {
      const std::string md5 = goutils::utils::MD5SumFile(file);
      ostrel::MutexLock lock2(mu_);
      md5sumstr_ = md5;
    }
  }
  const std::size_t regions = GetRegionlst("").size();
  const std::string msg = ostrel::Sprintf(
      "[%s]执行重载, 成功加载:%d, 有效区域数据:%d，耗时:%s", ostrel::NowString(), applied, regions,
      goutils::utils::DurationStr(std::chrono::steady_clock::now() - start));
  ostrel::MutexLock lock(mu_);
  last_reload_msg_ = msg;
}

ostrel::Result<std::int64_t> GisRegionPlg::ReloadFromFile() {
  std::string file;
  {
    ostrel::MutexLock lock(mu_);
    file = localfile_;
  }
  auto [text, read_err] = ReadDataFile(file);
  myproj::wrapper::SVResult parsed{std::nullopt, read_err};
  if (!read_err) parsed = myproj::wrapper::NewSVFromBuf(text);
  if (parsed.err || !parsed.value) {
    const ostrel::Error err = parsed.err ? parsed.err : ostrel::NewError("empty document");
    SetLastWarn(ostrel::Sprintf("[%s]数据解析异常:%s, 忽略加载", ostrel::NowString(),
                                ostrel::ErrText(err)));
    LogWarnMessage(1, "[%s]区域数据非法！", file);
    return {0, err};
  }
  SuperValue rows = *parsed.value;
  if (rows.IsObject()) {
    auto list = rows.ValueByName("list");
    rows = list ? *list : SuperValue();
  }
  if (!rows || !(rows.IsObject() || rows.IsArray()) || rows.Count() == 0) {
    const std::string warn = ostrel::Sprintf("[%s]区域数据为空, 忽略加载", ostrel::NowString());
    SetLastWarn(warn);
    return {0, ostrel::NewError(warn)};
  }
  std::int64_t count = 0;
  std::int64_t serial = 0;
  rows.Range([&](std::string_view, SuperValue& row) {
    load_mu_.AssertHeld();
    const std::string id = row.StringByName("id", "");
    if (id.empty()) return true;
    Item& item = regionlst_[id];
    // Entries are shared with snapshots: a changed row gets a new one.
    auto entry = item.entry ? std::make_shared<GisRegionEntry>(*item.entry)
                            : std::make_shared<GisRegionEntry>();
    entry->Id = id;
    entry->state = static_cast<std::int8_t>(row.AsInt64("state", 1));
    entry->sn = row.AsInt64("sn", serial);
    SetRegionStr(*entry, row.StringByName("region", ""));
    entry->typelst = row.StringByName("typelst", "");
    if (std::string attr = AttrText(row); attr != entry->attrstr || !entry->attr) {
      entry->attrstr = std::move(attr);
      entry->attr = ParseAttr(row);
    }
    item.entry = std::move(entry);
    item.loadflag = true;
    serial = item.entry->sn + 1;
    ++count;
    return true;
  });
  // The sweep: rows of this load are unmarked, the others go.
  for (auto it = regionlst_.begin(); it != regionlst_.end();) {
    if (std::exchange(it->second.loadflag, false)) {
      ++it;
    } else {
      it = regionlst_.erase(it);
    }
  }
  Publish();
  return {count, nullptr};
}

void GisRegionPlg::SetRegionStr(GisRegionEntry& item, const std::string& text) {
  if (text == item.regionstr) return;
  item.regionstr = text;
  if (text.empty()) {
    item.region.reset();
    return;
  }
  auto polygon = std::make_shared<goutils::gis::Polygon>();
  (void)polygon->ParseSimpleWKT_XY(text);  // validity is checked below
  if (polygon->IsValid()) {
    item.region = std::move(polygon);
  } else {
    LogWarnMessage(1, "[%s]区域数据非法！", item.Id);
  }
}

void GisRegionPlg::Publish() {
  std::vector<std::shared_ptr<const GisRegionEntry>> entries;
  entries.reserve(regionlst_.size());
  for (const auto& [id, item] : regionlst_)
    entries.push_back(item.entry);
  index_.Store(std::make_shared<const RegionIndex>(std::move(entries)));
}

ostrel::Error GisRegionPlg::DownLoad() {
  ostrel::MutexLock lock(load_mu_);
  return DownLoadLocked();
}

ostrel::Error GisRegionPlg::DownLoadLocked() {
  const auto start = std::chrono::steady_clock::now();
  std::string file, url;
  bool insecure = false;
  {
    ostrel::MutexLock lock(mu_);
    file = localfile_;
    url = url_;
    insecure = allow_insecure_url_;
  }
  if (file.empty() || url.empty()) return ostrel::NewError("缺少参数, 不能进行下载");
  const std::string shown = ostrel::MaskSecrets(url);
  if (!insecure && !goutils::gohttp::IsHttpsUrl(url)) {
    return ostrel::NewError(
        ostrel::Sprintf("%s, 下载地址须为https(\"allow-insecure-url\": 1 允许其他地址)", shown));
  }
  auto [body, err] = myproj::prjhttpclt::GetUrl(url);
  if (err) return err;
  if (body.empty()) return ostrel::NewError(ostrel::Sprintf("%s, 返回数据为空", shown));
  if (ostrel::Error e = ostrel::ForceCreateFilePath(file)) return e;
  const std::string tmp = file + ".tmp";
  for (const std::string& own : {file, tmp, file + ".bk"})
    ostrel::RegisterHostPath(own);
  if (ostrel::Error e = WriteNewFile(tmp, body)) return e;
  if (ostrel::FileIsExists(file)) {
    if (ostrel::Error e = Rename(file, file + ".bk")) {
      return ostrel::NewError(ostrel::Sprintf("备份正式文件异常:%s", ostrel::ErrText(e)));
    }
  }
  if (ostrel::Error e = Rename(tmp, file)) {
    return ostrel::NewError(ostrel::Sprintf("重命名到正式配置文件异常:%s", ostrel::ErrText(e)));
  }
  LogInfoMessage(1, "[%s]执行下载内插基础数据，耗时:%s", ostrel::NowString(),
                 goutils::utils::DurationStr(std::chrono::steady_clock::now() - start));
  return nullptr;
}

ostrel::Result<Value> CreateGnssRegionPlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<GisRegionPlg>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
