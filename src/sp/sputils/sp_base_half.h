// SpBaseHalf: what the publisher and subscriber halves of a stream connection share: the
// shared connection object of their configuration, their session id, the topics they
// subscribed, their open and close steps, and the snapshot that readers take without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/log_shim.h"
#include "ostrel/mutex.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace sp::sputils {

using ostrel::subpub::SubFunc;

class SpBaseHalf {
 public:
  SpBaseHalf(const SpBaseHalf&) = delete;
  SpBaseHalf& operator=(const SpBaseHalf&) = delete;
  // Gives the connection back when the owner did not close the half.
  virtual ~SpBaseHalf();

  // "<prefix>-pub-<n>" or "<prefix>-sub-<n>"; empty while closed.
  std::string GetSubSessionID() const;
  // The configuration's pairs sorted by key as "k=v;k=v": the text reloads compare.
  std::string ConfString() const;
  // The connection's status when connected and it has one; else "<configuration>,
  // step:<last step>" with passwords shown as "****".
  std::string StatusText() const;
  // Connected: the connection's status, empty when it has none; else as StatusText.
  std::string GetStatus(const ostrel::Args& args = {}) const;
  // Gives the connection back and drops the logger; the closed-pipe error when the half
  // has no session id.
  ostrel::Error Close();

 protected:
  // What sets the two halves' texts apart.
  struct Texts {
    const char* open;   // step text of the open, before ":<n>"
    const char* close;  // step text of the close
    const char* kind;   // "pub" or "sub" in the session id
    std::atomic<std::uint32_t>* session_counter;
  };

  // Everything readers need, replaced whole under the write lock and read without it, so a
  // publication racing a reload sees the old or the new state, never a mix.
  struct View {
    std::string sessionid;
    std::string conftext;
    std::string confshow;  // conftext with passwords masked
    std::string step;
    std::shared_ptr<ostrel::ObjectInnerRef> conn;
    // The connection object, kept alive by every snapshot that may call into it.
    ostrel::ObjectRef obj;
    ostrel::subpub::IPub* pub = nullptr;
    // Publisher half.
    std::string topic, topicprefix, topicsuffix, deftopic, templ;
    ostrel::Value arg;
    bool hasarg = false;
    // Subscriber half.
    std::string datatopic;
  };

  SpBaseHalf(std::string prefix, const Texts& texts);

  std::shared_ptr<const View> Load() const { return view_.Load(); }
  template <class F>
  void Update(F&& change) PEX_REQUIRES(lk_) {
    View next = *view_.Load();
    change(next);
    view_.Store(std::make_shared<const View>(std::move(next)));
  }
  // Stores "[<local time>]<text>" as the last step.
  void Step(std::string_view text) PEX_REQUIRES(lk_);
  void OpenStep(std::string_view detail) PEX_REQUIRES(lk_);
  // Takes a session id when the half has none, asks the factory for "sp." + conntype and
  // keeps the connection; the factory's error, or one for a result that is no shared
  // connection object.
  ostrel::Error OpenConnection(const ostrel::StrMap& map) PEX_REQUIRES(lk_);
  // Subscribes fn under the session id when the connection can subscribe.
  void SubscribeTopic(std::string_view topic, const SubFunc& fn) PEX_REQUIRES(lk_);
  // Unsubscribes every topic and gives the connection back; nothing without connection.
  void CloseLocked() PEX_REQUIRES(lk_);
  // Keeps the configuration text and its masked form.
  void SetConfText(const ostrel::StrMap& map) PEX_REQUIRES(lk_);

  static std::string ConfText(const ostrel::StrMap& map) { return map.Encode("=", ";"); }
  // Whether the `evt` setting asks for the event topics (absent or unreadable: yes).
  static bool WantsEvents(const ostrel::StrMap& map) { return map.IntByName("evt", 1) == 1; }

  mutable ostrel::SharedMutex lk_;
  ostrel::Logger* logger_ PEX_GUARDED_BY(lk_);

 private:
  const std::string prefix_;
  const Texts texts_;
  ostrel::subpub::ISub* sub_ PEX_GUARDED_BY(lk_) = nullptr;
  ostrel::subpub::IUnsub* unsub_ PEX_GUARDED_BY(lk_) = nullptr;
  std::vector<std::string> topics_ PEX_GUARDED_BY(lk_);
  ostrel::AtomicSnapshot<const View> view_{std::make_shared<const View>()};
};

}  // namespace sp::sputils
