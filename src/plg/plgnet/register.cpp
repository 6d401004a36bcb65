// The network plug-ins' registrations at package start.
#include "plg/plgnet/register.h"

#include <mutex>
#include <utility>

#include "goutils/utils/factory_vars.h"
#include "ostrel/factory/factory.h"
#include "plg/plgnet/http_cache_clt.h"
#include "plg/plgnet/http_filesvr.h"
#include "plg/plgnet/http_poll_clt.h"
#include "plg/plgnet/http_upload.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/tcp_clt_plg.h"
#include "plg/plgnet/tcp_svr_plg.h"
#include "plg/plgnet/ws_clt_ex_plg.h"
#include "plg/plgnet/ws_clt_test_plg.h"
#include "plg/plgnet/ws_serv_plg.h"
#include "plg/plgnet/ws_serv_v2023.h"
#include "plg/plgnet/ws_service_plg.h"

namespace plg::plgnet {

void RegisterPlgNet() {
  static std::once_flag types;
  std::call_once(types, [] {
    goutils::utils::RegisterFactoryVarFunc(
        "startup.cmd-addr",
        [](const ostrel::Value&, const ostrel::Args&) { return ostrel::Value(std::string()); });
    const std::pair<const char*, ostrel::factory::CreateFunc> kinds[] = {
        {"net.wsclt.ex", CreateProjWsCltExPlugFunc},
        {"net.ws.serv", CreatePlgHttpWsServFunc},
        {"net.ws.service", CreatePlgHttpWsServiceFunc},
        {"net.ws.serv.v2023", CreatePlgHttpWsServV2023Func},
        {"net.wsclt.test", CreateProjWsCltTestPlugFunc},
        {"net.http.filesvr", CreateNetHttpFileSvrPlugFunc},
        {"net.http.fileupload", CreateHttpFileUploadFunc},
        {"http.cmd.upload", CreateHttpFileUploadFunc},
        {"net.http.plgctrl", CreateNetHttpPlgCtrlFunc},
        {"net.http.cmd.clt", CreateCmdHttpCltPlugFunc},
        {"net.http.cache.clt", CreatePlgCacheHttpCltFunc},
        {"net.http.clt.notify", CreatePlgHttpCltNotifyFunc},
        {"net.tcpsvr", CreatePlgTCPSvrFunc},
        {"net.tcpclt.raw", CreateTcpClientPlugFunc},
    };
    for (const auto& [name, create] : kinds) {
      // Each name is new here; a clash would be reported by the factory on standard error.
      (void)ostrel::factory::RegisterCreateFunc(name, create);
    }
  });
}

}  // namespace plg::plgnet
