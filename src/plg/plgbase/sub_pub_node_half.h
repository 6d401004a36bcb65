// BasePubNode and BaseSubNode: the two connection halves of the relay node, drawing their
// connection objects from the factory names "subnode." + conntype.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace plg::plgbase {

using ostrel::subpub::SubFunc;

// What both halves share. Writers (reload, close) take the half's mutex; readers (Pub, the
// status texts) take one immutable snapshot and no lock, so a relay racing a reload or a
// close calls into a connection object that its snapshot keeps alive.
class NodeHalf {
 public:
  NodeHalf(const NodeHalf&) = delete;
  NodeHalf& operator=(const NodeHalf&) = delete;
  // Gives the connection back when the owner did not close the half.
  virtual ~NodeHalf();

  // No value closes the half. The value's text (an object's indented JSON, a text itself)
  // equal to the stored one changes nothing; otherwise the half closes, keeps the text and
  // opens on the map read from it. The open's result.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue* conf, const SubFunc& fn);
  // The same with URL-form text.
  ostrel::Error ReloadConnConfString(std::string_view text, const SubFunc& fn);
  // The closed-pipe error when the half has no session id; a half that holds no connection
  // is left as it is.
  ostrel::Error Close();

  // "<configuration text>, step:<step>", secrets masked.
  std::string StatusText() const;
  std::string GetStepMsg() const;
  std::string GetSubSessionID() const;
  std::string ConfString() const;

 protected:
  struct Texts {
    const char* open;   // open step, before ":<n>"
    const char* close;  // close step, before ":<n>"
    const char* kind;   // "pub" or "sub" in the session id
    std::atomic<std::uint32_t>* counter;
  };

  struct View {
    std::string sessionid;
    std::string conftext;
    std::string step;
    std::shared_ptr<ostrel::ObjectInnerRef> conn;
    ostrel::ObjectRef obj;  // keeps the object alive for every snapshot that may call it
    ostrel::subpub::IPub* pub = nullptr;
    std::string topic;  // publisher half
    std::string templ;  // publisher half
  };

  NodeHalf(std::string prefix, const Texts& texts);

  std::shared_ptr<const View> Load() const { return view_.Load(); }
  template <class F>
  void Update(F&& change) PEX_REQUIRES(mu_) {
    View next = *view_.Load();
    change(next);
    view_.Store(std::make_shared<const View>(std::move(next)));
  }
  void Step(std::string_view detail) PEX_REQUIRES(mu_);
  // Session id, factory, connection kept; the factory's error after its step.
  ostrel::Error OpenConnection(const ostrel::StrMap& map) PEX_REQUIRES(mu_);
  void Subscribe(std::string_view topic, const SubFunc& fn) PEX_REQUIRES(mu_);
  // Starts the connection and writes the step; what CheckStart returned, or unsupported.
  ostrel::Error StartConnection() PEX_REQUIRES(mu_);
  // What the two halves open differently; the map is the whole configuration.
  virtual ostrel::Error OpenLocked(const ostrel::StrMap& map, const SubFunc& fn)
      PEX_REQUIRES(mu_) = 0;
  // Subscriptions off in the half's order, connection released once, ids cleared.
  void CloseLocked() PEX_REQUIRES(mu_);

  ostrel::Mutex mu_;
  // Unsubscribed in this order at close.
  std::vector<std::string> topics_ PEX_GUARDED_BY(mu_);

 private:
  ostrel::Error Apply(std::string text, const ostrel::StrMap& map, const SubFunc& fn)
      PEX_REQUIRES(mu_);

  const std::string prefix_;
  const Texts texts_;
  ostrel::subpub::IUnsub* unsub_ PEX_GUARDED_BY(mu_) = nullptr;
  ostrel::AtomicSnapshot<const View> view_{std::make_shared<const View>()};
};

class BasePubNode final : public NodeHalf {
 public:
  explicit BasePubNode(std::string prefix);

  // -1 without a publish operation; an empty topic is the configured one; the values go
  // unchanged to the connection. Takes no lock.
  int Pub(std::string_view topic, int max, const ostrel::Args& values) const;
  // The `templ` text as a document when it parses, else an empty object.
  myproj::wrapper::SuperValue CreateTemplateJSON(bool pooled) const;

 private:
  ostrel::Error OpenLocked(const ostrel::StrMap& map, const SubFunc& fn) override PEX_REQUIRES(mu_);
};

class BaseSubNode final : public NodeHalf {
 public:
  explicit BaseSubNode(std::string prefix);

 private:
  ostrel::Error OpenLocked(const ostrel::StrMap& map, const SubFunc& fn) override PEX_REQUIRES(mu_);
};

}  // namespace plg::plgbase
