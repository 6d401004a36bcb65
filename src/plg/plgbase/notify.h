// The process notify channel: reload notices on "/plug/reload" and other notices by topic,
// and the registration of functions that run on each reload notice.
#pragma once

#include <functional>
#include <string_view>

#include "ostrel/value.h"

namespace ostrel::subpub {
class Subchannel;
}  // namespace ostrel::subpub

namespace plg::plgbase {

// The exact-topic channel of process notices.
ostrel::subpub::Subchannel& ProcessNotifyChannel();

// Runs fn as a background job on every "/plug/reload" notice; the subscription is keyed by
// the owner's address, so a second call for the owner replaces the first. A panic in fn is
// caught and dumped while panic recording is on.
void AddSysReloadNotify(const void* owner, std::function<void()> fn);
void DelSysReloadNotify(const void* owner);

// Publishes the values to every subscriber of exactly that topic; the number that accepted.
int PubNotify(std::string_view topic, const ostrel::Args& values);

}  // namespace plg::plgbase
