// PlgCacheHttpClt ("net.http.cache.clt"): packs the records other plug-ins send it, ten to a
// package, and delivers the packages oldest first to its output peer or by POST to a URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/queue_max.h"
#include "goutils/utils/queue_task.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"

namespace plg::plgnet {

class PlgCacheHttpClt final : public plgbase::PlgBase,
                              public myproj::wrapper::IReloadConf,
                              public goutils::utils::IObjectNotify,
                              public IHttpStatus {
 public:
  static constexpr int kPackageRecords = 10;
  static constexpr int kMaxPackages = 5;

  using PlgBase::PlgBase;
  ~PlgCacheHttpClt() override;

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  ostrel::Error Close() override;
  HookResult OnHttpStatus(PlgHttpRec& rec) override;

  ostrel::Error SendKVs(std::string_view topic, const ostrel::Args& values);
  // The queue worker's pass: one package from up to ten records, then delivery.
  void OnTaskWork();
  void checkPost();
  // Whether the package may leave the cache (delivered, or dropped for want of a target).
  bool innerPost(const std::string& url, myproj::wrapper::SuperValue& package);

  std::uint32_t PushFail() const { return pushfail_.load(); }
  std::int32_t WaitingPackages() const;
  std::string StatusText() const;

 private:
  void Release();

  std::atomic<std::uint32_t> startflag_{0};
  std::atomic<std::uint32_t> pushfail_{0};
  std::atomic<std::int64_t> maxcache_n_{1024};
  goutils::utils::QueueTask cache_queue_;
  mutable ostrel::Mutex mu_;
  std::string url_ PEX_GUARDED_BY(mu_);
  std::int64_t maxcache_ PEX_GUARDED_BY(mu_) = 1024;
  ostrel::Duration idle_ PEX_GUARDED_BY(mu_) = std::chrono::seconds(1);
  // Used by the worker; the status page takes the lock to read it.
  goutils::utils::QueueMax post_cache_ PEX_GUARDED_BY(mu_){kMaxPackages};
  std::string last_post_data_ PEX_GUARDED_BY(mu_);
  std::string last_post_resp_ PEX_GUARDED_BY(mu_);
  ostrel::Time last_post_t_ PEX_GUARDED_BY(mu_);
  std::string last_post_url_ PEX_GUARDED_BY(mu_);
  std::string last_post_info_ PEX_GUARDED_BY(mu_);
};

ostrel::Result<ostrel::Value> CreatePlgCacheHttpCltFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
