// The factory entry "sp.zavvrs": one shared VRS request client per sharing key.
#include "pkg/sp/zavvrs/register.h"

#include <mutex>

#include "ostrel/factory/factory.h"
#include "pkg/sp/zavvrs/vrs_client.h"

namespace pkg::zavvrs {

std::string ZavVrsSharingKey(const ostrel::StrMap& conf) {
  return conf.SortRangeUrlEncode([](const std::string& k, const std::string&) {
    return k == "startvrsid" || k == "exinfo" || k == "debug" || k.starts_with("req.") ||
           k.starts_with("resp.");
  });
}

ostrel::ConnectObjectRefStorage& ZavVrsStorage() {
  static auto* storage = new ostrel::ConnectObjectRefStorage(
      [](const std::string& key) { return std::make_shared<ZavVrsReqCli>(key); });
  return *storage;
}

ostrel::Result<ostrel::Value> CheckGetZavVrsReqCli(const ostrel::Args& args) {
  const auto map = args.empty() ? nullptr : args[0].As<ostrel::StrMap>();
  if (!map) return {ostrel::Value(), ostrel::NewError("无效的参数")};
  return {ostrel::Value(ZavVrsStorage().CheckGetRef(ZavVrsSharingKey(*map))), nullptr};
}

void RegisterZavVrs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A new name here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("sp.zavvrs", CheckGetZavVrsReqCli);
  });
}

}  // namespace pkg::zavvrs
