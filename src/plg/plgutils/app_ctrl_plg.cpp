// The application control plug-in.
#include "plg/plgutils/app_ctrl_plg.h"

#include <algorithm>
#include <limits>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/app_hooks.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"

namespace plg::plgutils {
namespace {

std::int32_t AtLeastOne(std::int64_t n) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(n, 1, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

WorkerBounds ClampWorkerBounds(std::optional<std::int64_t> max_n,
                               std::optional<std::int64_t> min_n) {
  WorkerBounds out;
  if (max_n) out.max_n = AtLeastOne(*max_n);
  if (min_n) out.min_n = AtLeastOne(*min_n);
  if (out.max_n && out.min_n && *out.max_n < *out.min_n) out.max_n = out.min_n;
  return out;
}

ostrel::Error PlgAppCtrl::ReloadConf(const myproj::wrapper::SuperValue& conf) {
  if (!conf) return nullptr;
  if (conf.Exists("debug-mode")) {
    const int mode = static_cast<int>(conf.AsInt64("debug-mode", 0));
    goutils::utils::DebugMode.store(mode);
    goutils::utils::GlobalLogger().InfoTypef(GetPlugID(), "debug-mode:%d", mode);
  }
  if (auto workers = conf.ValueByName("workers")) LoadWorkersConf(*workers);
  return nullptr;
}

void PlgAppCtrl::LoadWorkersConf(const myproj::wrapper::SuperValue& workers) {
  if (!workers || !workers.IsObject()) return;
  std::optional<std::int64_t> max_n;
  std::optional<std::int64_t> min_n;
  if (workers.Exists("work-max-n")) max_n = workers.AsInt64("work-max-n", 0);
  if (workers.Exists("work-min-n")) min_n = workers.AsInt64("work-min-n", 0);
  const WorkerBounds bounds = ClampWorkerBounds(max_n, min_n);
  auto& log = goutils::utils::GlobalLogger();
  if (bounds.max_n) {
    goutils::utils::DefaultWorkers().ConfigMaxWork(*bounds.max_n);
    log.InfoTypef(GetPlugID(), "work-max-n:%d", *bounds.max_n);
  }
  if (bounds.min_n) {
    goutils::utils::DefaultWorkers().ConfigMinWork(*bounds.min_n);
    log.InfoTypef(GetPlugID(), "work-min-n:%d", *bounds.min_n);
  }
}

ostrel::Result<ostrel::Value> PlgAppCtrl::OnObjectNotify(const ostrel::Value&, int kind,
                                                         const ostrel::Value& arg) {
  if (kind != 2) return {ostrel::Value(), nullptr};
  auto conf = arg.As<myproj::wrapper::SuperValue>();
  if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
  return {ostrel::Value(), ReloadConf(*conf)};
}

ostrel::Result<ostrel::Value> CreatePlgAppCtrlFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgAppCtrl>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
