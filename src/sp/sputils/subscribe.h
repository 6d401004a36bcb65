// Subscribe: the topic router of a stream connection object. Sessions subscribe filters
// whose whole levels "+" and "#" are wildcards. Publish handles and published topics that a
// filter names exactly are channels that keep the sessions they reach; other topics are
// matched against the filters when published, so topics that peers pick leave nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/clock.h"
#include "ostrel/value.h"
#include "sp/sputils/channel.h"

namespace sp::sputils {

class ChannelCleaner;

class Subscribe {
 public:
  // `clock` dates publications; `cleaner` frees idle channels periodically (the process's
  // default cleaner when none is given).
  explicit Subscribe(ostrel::Clock& clock = ostrel::SystemClock(),
                     ChannelCleaner* cleaner = nullptr);
  Subscribe(const Subscribe&) = delete;
  Subscribe& operator=(const Subscribe&) = delete;
  ~Subscribe();

  // Adds the session to the filter (a second Sub of a session replaces its callback there
  // and on the channels the filter reaches); the filter's session count, 0 for an empty
  // filter. An empty callback throws Panic "callback is nil" and changes nothing.
  int Sub(std::string_view id, std::string_view filter, SubFunc fn);
  // Takes the session off the filter: the sessions left and whether it was there; (-1,
  // false) for an empty filter or one nobody holds.
  std::pair<int, bool> Unsub(std::string_view id, std::string_view filter);
  // Calls every session whose filters match the topic, each once and in byte order of ids,
  // on this thread with no lock held; stops after `max` accepted when max > 0. How many
  // accepted. Makes a channel only for a topic that a filter names exactly.
  int Pub(std::string_view topic, int max, const ostrel::Args& args);

  // The channel of the topic, made when missing, with one more reference.
  ChannelSubPublisherRef CheckGetPubChannelAddRef(std::string_view topic);
  // Gives one reference back; true when that took the channel out of the table.
  bool CheckClosePubChannelDecRef(const ChannelSubPublisherRef& handle);
  // Frees the topic's channel when no session is on it.
  bool ClosePubChannel(std::string_view topic);
  // Frees the channels that nothing references and nobody published on for over 600
  // seconds (left by filters whose sessions all went); how many. The cleaner calls it
  // every minute.
  int CleanChannels();
  // Takes every session off every filter (sessions subscribed through handles stay).
  ostrel::Error Close();

  // "subTopicN:%d, channel:%d, topicSessN:%d"
  std::string Status() const;
  // "topic:%d" then ",%s:%d" per filter in byte order with its session count.
  std::string StatusDetail() const;
  int GetTopicSubCount(std::string_view filter) const;
  int TopicCount() const;
  int Count() const;

 private:
  class State;
  class ChannelItem;
  std::shared_ptr<State> st_;
};

std::unique_ptr<Subscribe> NewSubscribe(ostrel::Clock& clock = ostrel::SystemClock(),
                                        ChannelCleaner* cleaner = nullptr);

}  // namespace sp::sputils
