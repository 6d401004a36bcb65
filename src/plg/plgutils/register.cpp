// The utility plug-ins' registrations at package start.
#include "plg/plgutils/register.h"

#include <mutex>

#include "ostrel/factory/factory.h"
#include "plg/plgutils/app_ctrl_plg.h"
#include "plg/plgutils/app_vars_plg.h"
#include "plg/plgutils/extract_list_plg.h"
#include "plg/plgutils/gis_region_plg.h"
#include "plg/plgutils/json_pack_plg.h"
#include "plg/plgutils/obj_match_plg.h"
#include "plg/plgutils/obj_pool.h"
#include "plg/plgutils/obj_pool_remote.h"
#include "plg/plgutils/plug_maker_plg.h"
#include "plg/plgutils/sync_map_plg.h"

namespace plg::plgutils {

void RegisterPlgUtils() {
  static std::once_flag types;
  std::call_once(types, [] {
    // Each name is new here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("gis.region", CreateGnssRegionPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.app.ctrl", CreatePlgAppCtrlFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.sync.map", CreatePlgSyncMapFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.json.pack", CreateJsonPackPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.plug.maker.mix", CreateDbPlglMakerMixFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.extract.list", CreatePlgExtractListFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.objstorage", CreateObjStoragePlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.objstorage.adapter",
                                              CreateObjStorageAdapterPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.obj.match", CreateObjMatchPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("utils.app.vars", CreatePlgUtilAppVarsFunc);
  });
}

}  // namespace plg::plgutils
