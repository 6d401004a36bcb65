// The process notify channel and the reload notice functions.
#include "plg/plgbase/notify.h"

#include "ostrel/go.h"
#include "ostrel/strings.h"
#include "ostrel/subpub/subchannel.h"

namespace plg::plgbase {
namespace {

constexpr std::string_view kReloadTopic = "/plug/reload";

}  // namespace

ostrel::subpub::Subchannel& ProcessNotifyChannel() {
  static auto* channel = new ostrel::subpub::Subchannel();
  return *channel;
}

void AddSysReloadNotify(const void* owner, std::function<void()> fn) {
  ProcessNotifyChannel().Sub(
      ostrel::ObjectHexAddr(owner), kReloadTopic,
      [fn = std::move(fn)](std::string_view, std::string_view, const ostrel::Args&) {
        ostrel::Go(fn);
        return true;
      });
}

void DelSysReloadNotify(const void* owner) {
  (void)ProcessNotifyChannel().Unsub(ostrel::ObjectHexAddr(owner),
                                     kReloadTopic);  // gone either way
}

int PubNotify(std::string_view topic, const ostrel::Args& values) {
  return ProcessNotifyChannel().Pub(topic, 0, values);
}

}  // namespace plg::plgbase
