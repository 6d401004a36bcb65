// The cell-pull loader: the stations file read row by row, positions snapped to the grid,
// hash groups, the filled template loaded through the loader's own declaration loader.
#include "pkg/cellpull/cell_pull_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "MyProj/wrapper/supervalue.h"
#include "Tessaly/escape.h"
#include "goutils/gis/grid.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"
#include "ostrel/io.h"
#include "ostrel/strings.h"
#include "ostrel/strmap.h"
#include "ostrel/timeutil.h"
#include "pkg/zavcomm/cell_maker.h"

namespace pkg::cellpull {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

constexpr std::int64_t kMaxHashGroups = std::numeric_limits<int>::max();

// Closes the file however the load ends.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Replaces every "{name}" by the value; the value is JSON-escaped so that a field holding a
// quote cannot change the declaration around it.
void FillPlaceholder(std::string& text, std::string_view name, std::string_view value) {
  const std::string key = "{" + std::string(name) + "}";
  std::string escaped;
  tessaly::EscapeJsonbyte(value, false, escaped);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(key, from)) != std::string::npos; from = at + key.size()) {
    out.append(text, from, at - from);
    out += escaped;
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

PlgCellPullLoader::PlgCellPullLoader(std::string id) : PlgBase(std::move(id)) {
  Messages().SetShowLvl(kDefaultShowLvl);
}

PlgCellPullLoader::~PlgCellPullLoader() = default;

std::string PlgCellPullLoader::ReloadMsg() const {
  ostrel::MutexLock lock(mu_);
  return reloadmsg_;
}

ostrel::Error PlgCellPullLoader::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  ostrel::MutexLock lock(mu_);
  msg_pages_.Configure(*this, conf);
  if (!plgloader_) plgloader_ = std::make_unique<plg::plgbase::PlgBaseLoader>();
  const std::string cell_config = conf.StringByName("cellConfig", "");
  cellMaker_.reset();
  if (!cell_config.empty()) {
    ostrel::StrMap cell_conf;
    cell_conf.URLFormDecode(cell_config);
    auto [maker, err] = zavcomm::CheckGetVrsCellMaker(cell_conf);
    if (err) {
      LogWarnMessage(2, "创建cellMaker异常:%s, conf:%s", ostrel::ErrText(err), cell_config);
    } else {
      cellMaker_ = std::move(maker);
    }
  } else {
    LogWarnMessage(2, "没有配置cellMaker, 不进行格网划分");
  }
  plgTempl_ = conf.StringByName("templ", "");
  hashGroupNum_ = conf.AsInt64("hashGroupNum", 5);
  if (hashGroupNum_ == 0) {
    // No group to divide by: every row goes to the one group.
    LogWarnMessage(2, "hashGroupNum为0, 按1处理");
    hashGroupNum_ = 1;
  } else if (hashGroupNum_ > kMaxHashGroups || hashGroupNum_ < -kMaxHashGroups) {
    // The group index is an int: a larger count would be cut to a different one, or to 0.
    LogWarnMessage(2, "hashGroupNum为%d超出范围, 按%d处理", hashGroupNum_, kMaxHashGroups);
    hashGroupNum_ = kMaxHashGroups;
  }
  stationsFile_ = conf.StringByName("stationsFile", "");
  LoadStationsFile();
  return nullptr;
}

void PlgCellPullLoader::LoadStationsFile() {
  if (stationsFile_.empty()) return;
  ostrel::RegisterHostPath(stationsFile_);
  const int fd = ::open(stationsFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const ostrel::Error err = ostrel::PathError("open", stationsFile_, errno);
    reloadmsg_ = ostrel::Sprintf("读取文件%s, 异常:%s", stationsFile_, err->Error());
    return;
  }
  FdCloser closer{fd};
  ostrel::FdReader reader(fd);
  SuperValue rows = myproj::wrapper::NewSVArray();
  if (myproj::wrapper::TextReader2SVArray(reader, rows) <= 0) return;
  std::int64_t loaded = 0;
  for (std::int64_t i = 0; i < rows.Count(); ++i) {
    SuperValue row = rows.ValueByIndex(i);
    if (LoadRow(row)) ++loaded;
  }
  reloadmsg_ = ostrel::Sprintf("%s,加载成功:%d", stationsFile_, loaded);
}

bool PlgCellPullLoader::LoadRow(SuperValue& row) {
  double b = row.AsFloat64("b", 0);
  double l = row.AsFloat64("l", 0);
  double h = row.AsFloat64("h", 0);
  if (b == 0 || l == 0) {
    const double x = row.AsFloat64("x", 0);
    if (x != 0) {
      const goutils::gis::LatLonH p =
          goutils::gis::EcefXyz2PosiLatLngH(x, row.AsFloat64("y", 0), row.AsFloat64("z", 0));
      b = p.lat;
      l = p.lon;
      h = p.h;
    }
  }
  if (b == 0 || l == 0) return false;
  if (cellMaker_) {
    const zavcomm::GridCell cell = cellMaker_->GetCell(b, l, h);
    b = cell.b;
    l = cell.l;
    h = cell.h;
  }
  row.SetKeyValue("b", b);
  row.SetKeyValue("l", l);
  row.SetKeyValue("h", h);
  // A negative count acts by its absolute value; ReloadConf keeps it within an int.
  const int groups = static_cast<int>(hashGroupNum_ < 0 ? -hashGroupNum_ : hashGroupNum_);
  row.SetKeyValue("hashidx",
                  static_cast<std::int64_t>(ostrel::HashStr(row.StringByName("id", ""), groups)));

  std::string text = plgTempl_;
  row.Range([&text](std::string_view key, SuperValue& value) {
    FillPlaceholder(text, key, value.String());
    return true;
  });
  const plg::plgbase::PlgBaseLoader::Counts counts =
      plgloader_->ReloadJSONStr(text, [this](const ostrel::Error& err) {
        LogWarnMessage(2, "插件加载异常:%s", ostrel::ErrText(err));
      });
  return counts.loaded > 0;
}

ostrel::Error PlgCellPullLoader::Close() {
  (void)PlgBase::Close();  // always succeeds
  std::unique_ptr<plg::plgbase::PlgBaseLoader> loader;
  {
    ostrel::MutexLock lock(mu_);
    loader = std::move(plgloader_);
  }
  if (loader) (void)loader->Close();  // always succeeds
  Messages().Drop();
  return nullptr;
}

Value PlgCellPullLoader::DoStatusRequestRequest(const ostrel::Args& args) {
  return LeveledMessages::StatusPage(*this, args, [this] {
    auto status = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    ostrel::MutexLock lock(mu_);
    status->SetKeyValue("msgShowLvl", static_cast<std::int64_t>(MsgShowLvl()));
    status->SetKeyValue("cellMaker", cellMaker_ ? cellMaker_->String() : std::string("<nil>"));
    status->SetKeyValue("hashgroup", reloadmsg_);
    status->SetKeyValue("reloadmsg", reloadmsg_);
    status->SetKeyValue("now", ostrel::NowString());
    return Value(status);
  });
}

ostrel::Result<Value> CreatePlgCellPullLoaderFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<PlgCellPullLoader>(plg::plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace pkg::cellpull
