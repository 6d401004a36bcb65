// The plug-in contract: the capabilities the host and the endpoints look for on a plug-in
// object. A plug-in derives from the ones it offers; callers find them with ostrel::As<I>().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::utils {
class SubscribeCenter;
}  // namespace goutils::utils

namespace plg::plgbase {

// Takes its plug-in id when the host creates it.
class IPlugin_SetID {
 public:
  virtual ~IPlugin_SetID() = default;
  virtual void SetPlugID(std::string_view id) = 0;
};

// Tells its plug-in id ("$plugid$" of endpoint templates).
class IPlugin_GetPlugID {
 public:
  virtual ~IPlugin_GetPlugID() = default;
  virtual std::string GetPlugID() const = 0;
};

// Answers the console's status pages: one argument, a document of the query parameters;
// the result is a document, a message list, bytes, a text or an error.
class IStatusRequest {
 public:
  virtual ~IStatusRequest() = default;
  virtual ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) = 0;
};

// Takes data handed to it. The values are lent for the call: a byte view that is kept or
// queued is copied first.
class IDispatchData {
 public:
  virtual ~IDispatchData() = default;
  virtual ostrel::Error DispatchData(std::string_view topic, const ostrel::Value& sender,
                                     const ostrel::Value& data, const ostrel::Value& tag) = 0;
};

// Takes values sent on a topic; lent for the call like IDispatchData's.
class ISendKVs {
 public:
  virtual ~ISendKVs() = default;
  virtual ostrel::Error SendKVs(std::string_view topic, std::span<const ostrel::Value> values) = 0;
};

// Offers its subscriber centre.
class IGetSubscriber {
 public:
  virtual ~IGetSubscriber() = default;
  virtual std::shared_ptr<goutils::utils::SubscribeCenter> GetSubscriber() = 0;
};

// A map of values by text key.
class IPlgMap {
 public:
  virtual ~IPlgMap() = default;
  virtual ostrel::Result<ostrel::Value> GetValue(std::string_view key) = 0;
  virtual ostrel::Error SetValue(std::string_view key, const ostrel::Value& value) = 0;
  // Whether the key was removed.
  virtual ostrel::Result<bool> RemoveValue(std::string_view key) = 0;
};

// A concurrent map of values by value.
class ISyncMap {
 public:
  virtual ~ISyncMap() = default;
  // The value now stored, and whether it was there already.
  virtual std::pair<ostrel::Value, bool> LoadOrStore(const ostrel::Value& key,
                                                     const ostrel::Value& value) = 0;
  // The removed value, and whether it was there.
  virtual std::pair<ostrel::Value, bool> RemoveAndGet(const ostrel::Value& key) = 0;
};

// Picks items for callers, takes grades of them and gets them back.
class IPickOne {
 public:
  virtual ~IPickOne() = default;
  virtual ostrel::Value PickOne(const ostrel::Args& args) = 0;
  virtual void GradeOne(const ostrel::Value& item, int grade, const ostrel::Args& args) = 0;
  virtual void ReleaseOne(const ostrel::Value& item, const ostrel::Args& args) = 0;
};

// Tells its id and whether it was released (1).
class IPlugUtils {
 public:
  virtual ~IPlugUtils() = default;
  virtual std::string GetPluginID() const = 0;
  virtual int GetReleaseFlag() const = 0;
};

}  // namespace plg::plgbase
