// The JSON batch packer plug-in.
#include "plg/plgutils/json_pack_plg.h"

#include <chrono>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/sv_args.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;
using ostrel::Value;

std::string JsonPackBatchText(std::int64_t unix_seconds, std::int64_t n, std::string_view topic,
                              std::string_view list) {
  std::string text = ostrel::Sprintf("{\"t\":%d, \"n\":%d, \"topic\":\"%s\",\"list\":[",
                                     unix_seconds, n, ostrel::EscapeJsonStrSimple(topic));
  text += list;
  text += "]}";
  return text;
}

ostrel::Error JsonPackPlg::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  Messages().Ensure();
  cache_max_size_.store(conf.AsInt64("maxcache", 10240));
  const std::int64_t pack = conf.AsInt64("pack-max-num", 10);
  pack_max_num_.store(pack <= 0 ? 10 : pack);
  (void)ReloadOutputConf(plgbase::ConfMember(conf, "output"));  // always succeeds
  std::int64_t secs = conf.AsInt64("interval-secs", 5);
  if (secs < 0) secs = 5;
  const ostrel::Duration interval = std::chrono::seconds(secs);
  {
    ostrel::MutexLock lock(mu_);
    interval_ = interval;
  }
  const std::string id = GetPlugID();
  std::weak_ptr<JsonPackPlg> weak = std::static_pointer_cast<JsonPackPlg>(shared_from_this());
  // A full command queue leaves the earlier registration in force until the next one.
  (void)ostrel::gotask::DefaultPatrolTask().AddTask(
      Value(id), interval, [weak, id](const Value&, const ostrel::Args&) {
        // Runs of one packer share the key, so they never overlap; a refused post leaves
        // the items for the next run.
        (void)goutils::utils::DefaultWorkersExecutor().Post(Value(id), [weak] {
          if (auto self = weak.lock()) self->RunBatches();
        });
      });
  return nullptr;
}

ostrel::Error JsonPackPlg::DispatchData(std::string_view, const Value&, const Value& data,
                                        const Value&) {
  PushData(data);
  return nullptr;
}

int JsonPackPlg::Pub(std::string_view, int, const ostrel::Args& args) {
  if (!args.empty()) PushData(args.front());
  return 0;
}

void JsonPackPlg::PushData(const Value& data) {
  if (IsRelease()) return;
  std::string item;
  if (data.kind() == ostrel::Kind::String) {
    item = data.AsString();
  } else if (auto doc = data.As<SuperValue>()) {
    item = doc->AsJSONStringEx(false, false);
  } else {
    return;
  }
  if (cachelst_.Count() > cache_max_size_.load()) {
    push_fail_num_.fetch_add(1);
    return;
  }
  cachelst_.Push(std::move(item));
}

void JsonPackPlg::SetOutputMsg(std::string msg) {
  ostrel::MutexLock lock(mu_);
  outputmsg_ = std::move(msg);
}

void JsonPackPlg::RunBatches() {
  if (IsRelease()) return;
  SetOutputMsg(ostrel::Sprintf("[%s]进行处理", ostrel::NowString()));
  const auto start = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t max = pack_max_num_.load();
    std::string list;
    std::int64_t taken = 0;
    while (taken < max) {
      std::optional<std::string> item = cachelst_.Pop();
      if (!item) break;
      if (taken > 0) list += ",\n";
      list += *item;
      ++taken;
    }
    const std::int32_t left = cachelst_.Count();
    if (taken > 0) {
      total += taken;
      OutputData(list, taken);
    }
    if (left <= 0) break;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  SetOutputMsg(ostrel::Sprintf("[%s]处理完成, 耗时:%d(ms), 处理数量：%d", ostrel::NowString(),
                               ms.count(), total));
}

void JsonPackPlg::OutputData(std::string_view list, std::int64_t n) {
  SetOutputMsg(ostrel::Sprintf("[%s]进行推送", ostrel::NowString()));
  std::shared_ptr<plgbase::InnerEx> output = OutputEx();
  const std::string topic = output ? output->GetOutputTopic() : std::string();
  std::string batch = JsonPackBatchText(ostrel::Time::Now().Unix(), n, topic, list);
  {
    ostrel::MutexLock lock(mu_);
    last_output_ = batch;
  }
  if (output) output->DispatchData("", Value(shared_from_this()), Value(std::move(batch)), Value());
}

std::string JsonPackPlg::LastOutput() const {
  ostrel::MutexLock lock(mu_);
  return last_output_;
}

Value JsonPackPlg::DoStatusRequestRequest(const ostrel::Args& args) {
  auto [request, err] = plgbase::NewSVArgs(false, args);
  const std::int64_t type = (!err && request) ? request->AsInt64("type", 0) : 0;
  switch (type) {
    case 1:
      return Value(LastOutput());
    case 98:
      return Value(MsgList());
    case 99: {
      auto status = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
      std::shared_ptr<plgbase::InnerEx> output = OutputEx();
      std::string outputmsg;
      ostrel::Duration interval;
      {
        ostrel::MutexLock lock(mu_);
        outputmsg = outputmsg_;
        interval = interval_;
      }
      status->SetKeyValue("cacheSize", static_cast<std::int64_t>(CacheSize()))
          .SetKeyValue("cacheMaxSize", cache_max_size_.load())
          .SetKeyValue("cachePushFail", static_cast<std::int64_t>(PushFailNum()))
          .SetKeyValue("interval", goutils::utils::HumanDuration(interval))
          .SetKeyValue("outputmsg", outputmsg)
          .SetKeyValue("output", output ? output->StatusString() : std::string())
          .SetKeyValue("now", ostrel::NowString());
      return Value(status);
    }
    default: {
      std::string page;
      for (auto [href, caption] : {std::pair{"status?type=99", "status"},
                                   std::pair{"status?type=98&n=100&searchval=", "msglist"},
                                   std::pair{"status?type=1", "lastoutput"}}) {
        page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>", href, caption);
      }
      return Value(ostrel::Bytes::Own(std::move(page)));
    }
  }
}

ostrel::Error JsonPackPlg::Close() {
  (void)PlgBase::Close();                                                 // always succeeds
  (void)ostrel::gotask::DefaultPatrolTask().DelTask(Value(GetPlugID()));  // as in ReloadConf
  cachelst_.Reset();
  return nullptr;
}

ostrel::Result<Value> CreateJsonPackPlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<JsonPackPlg>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
