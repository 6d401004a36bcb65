// Texts shared by both group executors: the id text and the busiest-first order.
#include "ostrel/gotask/grouptask/group_text.h"

#include "ostrel/format.h"
#include "ostrel/strings.h"

namespace ostrel::gotask::grouptask {

std::string GroupIDText(const Value& id) {
  switch (id.kind()) {
    case Kind::Null:
      return "NIL";
    case Kind::String:
      return std::string(LeftStr(id.AsString(), 64));
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint32:
      return Sprintf("%d", id);
    case Kind::Float32:
    case Kind::Float64:
      return Sprintf("%v", id);
    default:
      return std::string(LeftStr(Sprintf("%s:%v", id.TypeName(), id), 64));
  }
}

bool BusierGroupFirst(const GroupStatusKey& a, const GroupStatusKey& b) {
  if (a.busy != b.busy) return a.busy > b.busy;
  if ((a.queue_size > 0) != (b.queue_size > 0)) return a.queue_size > 0;
  if ((a.push_err_n > 0) != (b.push_err_n > 0)) return a.push_err_n > 0;
  if (a.has_push_fail_task != b.has_push_fail_task) return a.has_push_fail_task;
  if (a.queue_size != b.queue_size) return a.queue_size > b.queue_size;
  return a.id_text < b.id_text;
}

}  // namespace ostrel::gotask::grouptask
