// "utils.json.pack": queues JSON documents and texts handed to it and sends them on to its
// output plug-in in batches, one JSON text per batch, at a fixed interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "ostrel/mutex.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/sync_queue.h"
#include "ostrel/time.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgutils {

// The text of one batch: the head with the time, count and escaped topic, the items as
// given, and the closing brackets.
std::string JsonPackBatchText(std::int64_t unix_seconds, std::int64_t n, std::string_view topic,
                              std::string_view list);

class JsonPackPlg final : public plgbase::PlgBase,
                          public myproj::wrapper::IReloadConf,
                          public plgbase::IDispatchData,
                          public ostrel::subpub::IPub,
                          public plgbase::IStatusRequest {
 public:
  using PlgBase::PlgBase;

  // "maxcache", "pack-max-num", "output" and "interval-secs", then the batch run on the
  // patrol loop. Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // PushData of the data.
  ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value& tag) override;
  // PushData of the first value; always 0.
  int Pub(std::string_view topic, int max, const ostrel::Args& args) override;
  // Queues a text, or a document as compact JSON; refused (and counted) while the queue
  // holds more than "maxcache" items; other kinds and pushes after the release ignored.
  void PushData(const ostrel::Value& data);
  // Empties the queue in batches of at most "pack-max-num" items (the task of each run).
  void RunBatches();
  // Builds one batch of n items and hands it to the output.
  void OutputData(std::string_view list, std::int64_t n);
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;
  // Closes the base (which releases the output) and removes the batch run.
  ostrel::Error Close() override;

  std::int32_t PushFailNum() const { return push_fail_num_.load(); }
  std::int32_t CacheSize() const { return cachelst_.Count(); }
  std::string LastOutput() const;

 private:
  void SetOutputMsg(std::string msg);

  std::atomic<std::int32_t> push_fail_num_{0};
  ostrel::SyncQueueT<std::string> cachelst_;
  std::atomic<std::int64_t> cache_max_size_{10240};
  std::atomic<std::int64_t> pack_max_num_{10};
  mutable ostrel::Mutex mu_;
  std::string last_output_ PEX_GUARDED_BY(mu_);
  std::string outputmsg_ PEX_GUARDED_BY(mu_);
  ostrel::Duration interval_ PEX_GUARDED_BY(mu_) = std::chrono::seconds(5);
};

ostrel::Result<ostrel::Value> CreateJsonPackPlgFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
