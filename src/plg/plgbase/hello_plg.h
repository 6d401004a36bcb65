// The built-in plug-ins "plg.hello" (the minimum a plug-in does) and "plg.fileloader" (loads
// the declarations of the file named by the command-line flag config-file).
#pragma once

#include "MyProj/wrapper/reload_conf.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgbase {

class HelloPlg final : public PlgBase, public myproj::wrapper::IReloadConf, public IStatusRequest {
 public:
  using PlgBase::PlgBase;

  // With a configuration: the message list and the idle patrol item. Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Drops the message list, closes the base and removes the patrol item.
  ostrel::Error Close() override;
  // "hello world", whatever is asked.
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;
};

class PlgFileLoader final : public PlgBase, public myproj::wrapper::IReloadConf {
 public:
  using PlgBase::PlgBase;

  // Loads the declarations of the file named by -config-file (every time) and registers
  // "startup.config-file"; nothing without the flag. Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
};

ostrel::Result<ostrel::Value> CreateHelloPlgFunc(const ostrel::Args& args);
ostrel::Result<ostrel::Value> CreatePlgFileLoaderFunc(const ostrel::Args& args);

}  // namespace plg::plgbase
