// PlgBase: the base of plug-in types: id, serial number, release flag, close functions, the
// input, output, status and status output endpoints, and the messages of the status page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/log_record.h"
#include "ostrel/closer.h"
#include "ostrel/error.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_output.h"
#include "plg/plgbase/plug_messages.h"

namespace plg::plgbase {

// The member `key` of a configuration as a document of its own; null when it is missing.
SVRef ConfMember(const myproj::wrapper::SuperValue& conf, std::string_view key);

// The plug-in id a create function receives: its first argument when that is a text.
std::string PlugIdFromArgs(const ostrel::Args& args);

// A plug-in type derives from PlgBase and is made with std::make_shared, so the base can
// name the plug-in through weak_from_this. A plug-in that defines its own Close calls
// PlgBase::Close from it.
class PlgBase : public ostrel::Object,
                public ostrel::Stringer,
                public ostrel::Closer,
                public IPlugin_SetID,
                public IPlugin_GetPlugID,
                public IPlugUtils,
                public std::enable_shared_from_this<PlgBase> {
 public:
  PlgBase() = default;
  explicit PlgBase(std::string id) : plug_id_(std::move(id)) {}

  // The concrete plug-in, owner of the input and status output endpoints; held weakly.
  void SetRealPlg(const std::shared_ptr<ostrel::Object>& plug);
  std::shared_ptr<ostrel::Object> RealPlg() const;

  void AddCloseFunc(std::function<void()> fn);
  // The serial number, taken from the process-wide counter on first use.
  std::uint32_t CheckDNA();
  std::uint32_t PlugDNA() const { return dna_.load(); }
  // Runs the close functions in append order, then Release. Always succeeds.
  ostrel::Error Close() override;
  std::string GetPlugID() const override;
  bool IsRelease() const { return release_flag_.load() == 1; }
  // Sets the release flag and releases and drops the input, output and status output
  // endpoints; the status endpoint stays.
  void Release();
  ostrel::Error ReloadInputConf(const SVRef& conf, InnerSubscribeCallBack cb);
  ostrel::Error ReloadInputConf0(const SVRef& conf);
  ostrel::Error ReloadOutputConf(const SVRef& conf);
  ostrel::Error ReloadStatusConf(const SVRef& conf);
  ostrel::Error ReloadStatusOConf(const SVRef& conf, IntervalHooks hooks);
  void SetPlugID(std::string_view id) override;
  std::string String() const override { return GetPlugID(); }

  std::string GetPluginID() const override { return GetPlugID(); }
  int GetReleaseFlag() const override { return release_flag_.load(); }

  std::shared_ptr<InnerEx> InputEx() const;
  std::shared_ptr<InnerEx> OutputEx() const;
  std::shared_ptr<InnerEx> StatusEx() const;
  std::shared_ptr<InnerOutput> StatusOutputEx() const;

  // The plug-in's messages: each is logged at INFO or WARN under the plug-in id and, while
  // the list exists (Messages().Ensure()), kept time-stamped for the status page; secrets are
  // masked in both.
  template <class... A>
  void LogInfoMessage(std::string_view format, const A&... args) {
    messages_.Log(GetPlugID(), goutils::utils::kLogInfo, ostrel::Sprintf(format, args...));
  }
  template <class... A>
  void LogWarnMessage(std::string_view format, const A&... args) {
    messages_.Log(GetPlugID(), goutils::utils::kLogWarn, ostrel::Sprintf(format, args...));
  }
  // The same for a message of a level: dropped, unformatted, below the display level.
  template <class... A>
  void LogInfoMessage(int level, std::string_view format, const A&... args) {
    if (messages_.Shows(level)) LogInfoMessage(format, args...);
  }
  template <class... A>
  void LogWarnMessage(int level, std::string_view format, const A&... args) {
    if (messages_.Shows(level)) LogWarnMessage(format, args...);
  }
  PlugMessages& Messages() { return messages_; }
  const PlugMessages& Messages() const { return messages_; }
  // The status page's message list; null while there is none.
  std::shared_ptr<goutils::utils::SyncCycleList> MsgList() const { return messages_.List(); }
  std::int8_t MsgShowLvl() const { return messages_.ShowLvl(); }

 private:
  std::shared_ptr<InnerEx> CheckInputEx();
  // The plug-in itself when RealPlg is not set.
  std::shared_ptr<ostrel::Object> RealOrSelf();

  mutable ostrel::Mutex mu_;
  std::weak_ptr<ostrel::Object> real_plg_ PEX_GUARDED_BY(mu_);
  std::string plug_id_ PEX_GUARDED_BY(mu_);
  std::atomic<std::uint32_t> dna_{0};
  std::atomic<int> release_flag_{0};
  std::vector<std::function<void()>> close_funcs_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<InnerEx> input_ex_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<InnerEx> output_ex_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<InnerEx> status_ex_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<InnerOutput> status_output_ex_ PEX_GUARDED_BY(mu_);
  PlugMessages messages_;
};

}  // namespace plg::plgbase
