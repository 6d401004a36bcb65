// The network plug-ins' registrations at package start.
#include "plg/plgnet/register.h"

#include <mutex>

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
    // Each name is new here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("net.wsclt.ex", CreateProjWsCltExPlugFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.ws.serv", CreatePlgHttpWsServFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.ws.service", CreatePlgHttpWsServiceFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.ws.serv.v2023", CreatePlgHttpWsServV2023Func);
    (void)ostrel::factory::RegisterCreateFunc("net.wsclt.test", CreateProjWsCltTestPlugFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.http.filesvr", CreateNetHttpFileSvrPlugFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.http.fileupload", CreateHttpFileUploadFunc);
    (void)ostrel::factory::RegisterCreateFunc("http.cmd.upload", CreateHttpFileUploadFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.http.plgctrl", CreateNetHttpPlgCtrlFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.http.cmd.clt", CreateCmdHttpCltPlugFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.http.cache.clt", CreatePlgCacheHttpCltFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.http.clt.notify", CreatePlgHttpCltNotifyFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.tcpsvr", CreatePlgTCPSvrFunc);
    (void)ostrel::factory::RegisterCreateFunc("net.tcpclt.raw", CreateTcpClientPlugFunc);
  });
}

}  // namespace plg::plgnet
