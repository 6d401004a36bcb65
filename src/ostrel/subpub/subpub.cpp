// The delivery loop shared by Subchannel and Subscribe: it runs with no lock held, over a
// list that no one changes.
#include "ostrel/subpub/subpub.h"

namespace ostrel::subpub::detail {

int CallSessList(const SessList& lst, std::string_view topic, int max, const Args& args) {
  int accepted = 0;
  for (std::size_t i = 0; i < lst.fnlst.size(); ++i) {
    if (max > 0 && accepted >= max) break;
    if (lst.fnlst[i](lst.idlst[i], topic, args)) ++accepted;
  }
  return accepted;
}

}  // namespace ostrel::subpub::detail
