// The cell helpers' registration.
#include "pkg/zavcomm/register.h"

#include <mutex>

#include "ostrel/factory/factory.h"
#include "pkg/zavcomm/cell_maker.h"

namespace pkg::zavcomm {

void RegisterZavcomm() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A new name here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("cell.zav", CreateZavCellMaker);
  });
}

}  // namespace pkg::zavcomm
