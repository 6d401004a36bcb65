// The program's start-up hook and close hook, the process variable file and the start of
// the process-wide executors.
#include <filesystem>
#include <thread>

#include "MyProj/PrjConf/app_run.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/app_hooks.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/flag_set.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/speed_monitor.h"
#include "lumic/value.h"
#include "ostrel/files.h"
#include "ostrel/go.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/host_paths.h"
#include "ostrel/log_shim.h"
#include "ostrel/mask.h"
#include "ostrel/panic_record.h"
#include "ostrel/strings.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/flag_parse.h"
#include "plg/plgbase/loader.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"

namespace myproj::prjconf {
namespace {

ostrel::Mutex before_mu;
std::function<void(const std::string&)>& BeforeDeclarations() PEX_REQUIRES(before_mu) {
  static auto* fn = new std::function<void(const std::string&)>;
  return *fn;
}

// The loader of the declaration file; lives until the process ends.
plg::plgbase::PlgBaseLoader* AppConfLoader() {
  static auto* loader = plg::plgbase::NewPlgLoader().release();
  return loader;
}

std::string WorkDir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string() + "/";
}

}  // namespace

void SetBeforeDeclarations(std::function<void(const std::string&)> fn) {
  ostrel::MutexLock lock(before_mu);
  BeforeDeclarations() = std::move(fn);
}

void RegisterProgramHooks() {
  goutils::utils::AppendStartupEvent(AppStartupHook);
  goutils::utils::AppendCloseEvent(AppCloseHook);
}

std::string ConsoleDeclaration(std::string_view addr) {
  return ostrel::Sprintf(
      "{\"id\": \"webctrl\", \"type\": \"net.http.plgctrl\",  \"changedlst\":0, \n"
      "            \"conf\": { \"addr\": \"%s\", \"caption\":\"webctrl\", \"webrootpath\": "
      "\"webroot/\",\"ratelimit\":\"0/0\",\"ratelimit-per\":\"0/0\"}}",
      ostrel::EscapeJsonStrSimple(addr));
}

bool AppStartupHook() {
  goutils::gohttp::CheckDefaultHttpServeMux();
  std::string ewsaddr;
  std::string configfile;
  plg::plgbase::TryFlagParse([&](goutils::utils::FlagSet& set) {
    set.StringVar(&ewsaddr, "ewsaddr", ":8081", "");
    set.StringVar(&configfile, "configfile", "", "");
  });
  if (configfile.empty() && ostrel::FileIsExists("appconf.json")) configfile = "appconf.json";
  // Registered whether they exist or not, so that none can be planted.
  ostrel::RegisterHostPath(configfile);
  ostrel::RegisterHostPath("appvars.json");
  if (ostrel::FileIsExists("appvars.json")) {
    ostrel::LogPrintf("varsfile:%s", "appvars.json");
    LoadAppVarsFromFile("appvars.json", nullptr);
  }
  PlgBaseInit();
  // The console keeps its generated password beside the declarations.
  if (!configfile.empty()) goutils::utils::RegisterFactoryVar("startup.appconf-file", configfile);
  {
    std::function<void(const std::string&)> before;
    {
      ostrel::MutexLock lock(before_mu);
      before = BeforeDeclarations();
    }
    if (before) before(configfile);
  }

  const std::string console = ConsoleDeclaration(ewsaddr);
  auto loaded = plg::plgbase::PlgCheckReloadFromJSONStr(console);
  if (loaded.err) ostrel::LogPrintf("load %s, err:%s", console, ostrel::ErrText(loaded.err));

  if (!configfile.empty()) {
    auto* loader = AppConfLoader();
    ostrel::LogPrintf("appconf:%s", configfile);
    auto [text, err] = lumic::ReadFile(configfile);
    if (err) {
      ostrel::LogPrintf("appconf load err:%s", ostrel::ErrText(err));
      std::this_thread::sleep_for(Pauses().appconf_error);
    } else {
      // Each declaration that fails is logged by the callback; the counts are not shown.
      (void)loader->ReloadJSONStr(text, [](const ostrel::Error& e) {
        ostrel::LogPrintf("%s", ostrel::MaskSecrets(ostrel::ErrText(e)));
      });
      goutils::utils::AppendCloseEvent([loader] { loader->CloseAll(); });
    }
  }
  AppCloseWgAdd(1);
  return true;
}

void AppCloseHook() {
  std::this_thread::sleep_for(Pauses().before_close);
  plg::plgbase::DeferPlugs();
}

void LoadAppVarsFromFile(const std::string& file,
                         const std::function<bool(std::string_view, std::string_view)>& accept) {
  auto [doc, err] = myproj::wrapper::NewSVFromFile(file);
  if (err || !doc) {
    ostrel::LogPrintf("非法的配置文件:%s, %s", ostrel::ErrText(err), file);
    return;
  }
  const bool array = doc->IsArray();
  if (!array && !doc->IsObject()) return;
  std::int64_t index = 0;
  (void)doc->Range([&](std::string_view key, const myproj::wrapper::SuperValue& member) {
    const std::string name = array ? std::to_string(index) : std::string(key);
    ++index;
    const std::string text = member.String();
    if (accept && !accept(name, text)) return true;
    goutils::utils::RegisterFactoryVar(name, text);
    // The variable keeps its text; the log line does not show a secret.
    ostrel::LogPrintf("appconf:%s=%s", name,
                      ostrel::IsSecretName(name) ? std::string(ostrel::kMaskedSecret)
                                                 : ostrel::MaskSecrets(text));
    return true;
  });
}

void PlgBaseInit() {
  goutils::utils::PanicRecoverEnabled.store(true);
  ostrel::EnablePanicRecordFile("log");
  goutils::utils::DefaultMonitorCenter().CheckStartSpeedTaskEx(std::chrono::seconds(2));
  // Made here with the start-up's sizes unless the program made them so before.
  (void)goutils::utils::CheckInitialDefaultWorkers(2, 2, 32, 8192);
  auto& group_task = ostrel::gotask::grouptask::DefaultGroupTask();
  auto& patrol = ostrel::gotask::DefaultPatrolTask();
  patrol.CheckStart();
  // The sign-of-life items below only log; a full queue at start-up costs the line.
  (void)patrol.AddTask(
      ostrel::Value("appstartup"), std::chrono::seconds(1),
      [](const ostrel::Value&, const ostrel::Args&) {
        goutils::utils::GlobalLogger().InfoTypef("STATE", "DefaultPatrolTask-正常");
        // The patrol loop cannot remove its own item while it runs it.
        ostrel::Go([] {
          // A removal that fails leaves an item that only logs.
          (void)ostrel::gotask::DefaultPatrolTask().DelTask(ostrel::Value("appstartup"));
        });
      });
  (void)group_task.PostTaskFunc(ostrel::Value("appstartup"), [] {  // as above
    goutils::utils::GlobalLogger().InfoTypef("STATE", "DefaultWorkers-正常");
  });
  auto& log = goutils::utils::GlobalLogger();
  log.InfoTypef("STATE", "appname:%s", ostrel::PathBase(ostrel::ProgramPath()));
  log.InfoTypef("STATE", "approot:%s", ostrel::GetExecuteFileDirectory());
  log.InfoTypef("STATE", "build-time:%s", plg::plgbase::BuildTime());
  log.InfoTypef("STATE", "debug-mod:%d", goutils::utils::DebugMode.load());
  log.InfoTypef("STATE", "worktype:%d",
                static_cast<int>(goutils::utils::DefaultWorkers().GetWorkType()));
  log.InfoTypef("STATE", "workdir:%s", WorkDir());
}

}  // namespace myproj::prjconf
