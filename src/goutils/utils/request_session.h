// Request sessions: a thread that sent a request registers its id and waits here until
// another thread hands over the reply carrying that id, or until a time-out.
#pragma once

#include <memory>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/value.h"

namespace goutils::utils {

class RequestSession;
using RequestSessionRef = std::shared_ptr<RequestSession>;

// Registers a pending request under `id`; null when a request with that id is still
// pending. The session must then be passed to RequestSessionWaitResp exactly once, also
// when sending the request failed (with a time-out of 0), which releases the id.
RequestSessionRef GetRequestSession(std::string_view id);

// Waits on `clock` up to `timeout` for the reply and returns it, or the error
// "等待响应超时" (as a value) when none came in time; a null session gives the error
// "获取的SESSION为空，UUID必须唯一" at once. On every way out the id is released, and later
// replies for it are dropped.
ostrel::Value RequestSessionWaitResp(const RequestSessionRef& session, ostrel::Duration timeout,
                                     ostrel::Clock& clock = ostrel::SystemClock());

// Hands `reply` to the request pending under `id`; false (and the reply dropped) when no
// request is pending under it, or it was already answered or timed out.
bool DoRequestSessionResp(std::string_view id, ostrel::Value reply);

}  // namespace goutils::utils
