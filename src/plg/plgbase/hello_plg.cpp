// The hello and file-loader plug-ins.
#include "plg/plgbase/hello_plg.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/flag_set.h"
#include "plg/plgbase/flag_parse.h"
#include "plg/plgbase/plug_load.h"

namespace plg::plgbase {

ostrel::Error HelloPlg::ReloadConf(const myproj::wrapper::SuperValue& conf) {
  if (!conf) return nullptr;
  Messages().Ensure();
  AddIdlePatrolItem(shared_from_this());
  return nullptr;
}

ostrel::Error HelloPlg::Close() {
  Messages().Drop();
  (void)PlgBase::Close();  // always succeeds
  RemovePatrolItem(shared_from_this());
  return nullptr;
}

ostrel::Value HelloPlg::DoStatusRequestRequest(const ostrel::Args&) {
  return ostrel::Value("hello world");
}

ostrel::Error PlgFileLoader::ReloadConf(const myproj::wrapper::SuperValue&) {
  std::string file;
  TryFlagParse([&](goutils::utils::FlagSet& set) {
    set.StringVar(&file, "config-file", "", "config-file=app.config.json");
  });
  if (file.empty()) return nullptr;
  // The load logs and records its own failures.
  (void)CheckReloadPlgFormFile(file);
  goutils::utils::RegisterFactoryVarFunc(
      "startup.config-file",
      [file](const ostrel::Value&, const ostrel::Args&) { return ostrel::Value(file); });
  return nullptr;
}

ostrel::Result<ostrel::Value> CreateHelloPlgFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<HelloPlg>(PlugIdFromArgs(args))), nullptr};
}

ostrel::Result<ostrel::Value> CreatePlgFileLoaderFunc(const ostrel::Args& args) {
  auto loader = std::make_shared<PlgFileLoader>(PlugIdFromArgs(args));
  (void)loader->CheckDNA();  // the number is taken at creation
  return {ostrel::Value(loader), nullptr};
}

}  // namespace plg::plgbase
