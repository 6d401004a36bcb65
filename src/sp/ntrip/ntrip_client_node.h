// NtripClientNode: the shared connection object behind "sp.ntripclient", "sp.ntripcli" and
// "sp.ntripclt". It wraps one NtripClient engine, publishes every block of the caster on
// "DATA", reports its life on the event topics, posts a GGA sentence or other text after each
// accepted login (and every `interval` seconds), drops a silent caster and can force a
// disconnect with a pause on a period.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/mutex.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subchannel.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace sp::ntrip {

class NtripClient;
class ConnEventLog;

class NtripClientNode final : public ostrel::Object,
                              public ostrel::subpub::ISubA,
                              public ostrel::CheckEngineStarter,
                              public ostrel::Closer,
                              public ostrel::ActionExecutor,
                              public ostrel::StatuGetter,
                              public std::enable_shared_from_this<NtripClientNode> {
 public:
  // The settings are decoded from the sharing key; nothing starts until CheckStart.
  explicit NtripClientNode(std::string_view key);
  ~NtripClientNode() override;

  ostrel::Error CheckStart() override;
  // Stops the engine and waits for it, removes the periodic entries.
  ostrel::Error Close() override;
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override;
  bool Unsub(std::string_view id, std::string_view topic) override;
  // Action 1: the URL form's `nmea`, else its `data`; any other action: the text itself.
  // Queued for the caster at once while a login is accepted, else kept (as is a text whose
  // write fails) and sent after the next one. Never waits for the write.
  ostrel::Result<ostrel::Value> ExecuteAction(int action, const ostrel::Args& args) override;
  // "服务已经关闭", or "<settings, passwords masked>,<last event>,ex:<channel status>".
  std::string GetStatus(const ostrel::Args& args) override;
  std::string GetConnString() const { return {}; }

  // The periodic work, also run directly by tests: the post cycle, the receive check and
  // the forced disconnect.
  void PostCycle();
  void CheckRecvTimeout();
  void ForcedDisconnect(ostrel::Duration block);

  std::string TaskId() const;
  std::shared_ptr<NtripClient> Engine() const;
  std::string StatusText() const;

 private:
  // Appends CR LF unless present and queues the write; once it is done, publishes 9, or 7
  // and (with `keep`) keeps the text for the next login.
  void SendText(NtripClient& engine, std::string text, bool keep);
  void SetStatusText(std::string text);
  void Publish(std::string_view topic, const ostrel::Args& values);
  // The hooks report to `log` as well, except the end of the stream at Close.
  void InstallHooks(NtripClient& engine, const std::shared_ptr<ConnEventLog>& log);

  mutable ostrel::SharedMutex lk_;
  std::atomic<std::int32_t> startedflag_{0};
  std::atomic<bool> closing_{false};  // the engine's last disconnect is no outage
  std::string taskId_ PEX_GUARDED_BY(lk_);
  ostrel::StrMap confMap_ PEX_GUARDED_BY(lk_);
  std::shared_ptr<NtripClient> conn_ PEX_GUARDED_BY(lk_);
  const std::shared_ptr<ostrel::subpub::Subchannel> ex_;
  std::string postNmea_ PEX_GUARDED_BY(lk_);
  std::string fixedData_ PEX_GUARDED_BY(lk_);
  ostrel::Duration recvtimout_ PEX_GUARDED_BY(lk_){0};
  std::atomic<std::int64_t> lastrecvT_{0};  // Unix nanoseconds

  mutable ostrel::Mutex text_mu_;
  std::string afterAuth_ PEX_GUARDED_BY(text_mu_);
  std::string statusText_ PEX_GUARDED_BY(text_mu_);
};

// The factory entry of the three type names: the first argument must be a StrMap; the
// shared handle of its sharing key.
ostrel::Result<ostrel::Value> CheckGetNtripClient(const ostrel::Args& args);
// The storage of the client connections.
ostrel::ConnectObjectRefStorage& NtripClientStorage();

}  // namespace sp::ntrip
