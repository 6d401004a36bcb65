// The utility plug-ins' registrations at package start.
#include "plg/plgutils/register.h"

#include <mutex>
#include <utility>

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
    const std::pair<const char*, ostrel::factory::CreateFunc> kinds[] = {
        {"gis.region", CreateGnssRegionPlgFunc},
        {"utils.app.ctrl", CreatePlgAppCtrlFunc},
        {"utils.sync.map", CreatePlgSyncMapFunc},
        {"utils.json.pack", CreateJsonPackPlgFunc},
        {"utils.plug.maker.mix", CreateDbPlglMakerMixFunc},
        {"utils.extract.list", CreatePlgExtractListFunc},
        {"utils.objstorage", CreateObjStoragePlgFunc},
        {"utils.objstorage.adapter", CreateObjStorageAdapterPlgFunc},
        {"utils.obj.match", CreateObjMatchPlgFunc},
        {"utils.app.vars", CreatePlgUtilAppVarsFunc},
    };
    for (const auto& [name, create] : kinds) {
      // Each name is new here; a clash would be reported by the factory on standard error.
      (void)ostrel::factory::RegisterCreateFunc(name, create);
    }
  });
}

}  // namespace plg::plgutils
