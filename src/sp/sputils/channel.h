// ChannelSubPublisher: the handle of one fixed topic inside a stream router, through which
// a connection object publishes and subscribes sessions without the router's tables.
#pragma once

#include <memory>
#include <string_view>

#include "ostrel/subpub/subpub.h"
#include "ostrel/value.h"

namespace sp::sputils {

using ostrel::subpub::SubFunc;

class ChannelSubPublisher {
 public:
  virtual ~ChannelSubPublisher() = default;
  // Calls the channel's sessions, taking no lock; how many accepted (see Subscribe::Pub).
  virtual int Pub(int max, const ostrel::Args& args) = 0;
  // Puts a session on this channel only; the sessions on the channel afterwards.
  virtual int Sub(std::string_view id, SubFunc fn) = 0;
  // Takes back one Sub of the session; the sessions on the channel afterwards.
  virtual int Unsub(std::string_view id) = 0;
};

using ChannelSubPublisherRef = std::shared_ptr<ChannelSubPublisher>;

}  // namespace sp::sputils
