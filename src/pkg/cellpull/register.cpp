// The cell-pull plug-ins' registration.
#include "pkg/cellpull/register.h"

#include <mutex>

#include "ostrel/factory/factory.h"
#include "pkg/cellpull/cell_pull.h"
#include "pkg/cellpull/cell_pull_loader.h"
#include "pkg/cellpull/cell_unpack.h"

namespace pkg::cellpull {

void RegisterCellPull() {
  static std::once_flag once;
  std::call_once(once, [] {
    // New names here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("plgs.zavvrs.cellpull", CreateVrsCellPullPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("plgs.zavvrs.cellunpack", CreateVrsCellUnPackPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("plgs.zavvrs.cellpull.loader",
                                              CreatePlgCellPullLoaderFunc);
  });
}

}  // namespace pkg::cellpull
