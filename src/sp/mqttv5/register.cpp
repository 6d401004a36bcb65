// The factory entries "sp.mqttv5client" and "sp.mqtt": one shared MqttV5Client per
// connection key.
#include "ostrel/factory/factory.h"
#include "sp/mqttv5/mqttv5_client.h"

namespace sp::mqttv5 {
namespace {

ostrel::ConnectObjectRefStorage& MqttStorage() {
  static auto* storage = new ostrel::ConnectObjectRefStorage(
      [](const std::string& key) { return std::make_shared<MqttV5Client>(key); });
  return *storage;
}

ostrel::Result<ostrel::Value> CreateMqttV5Client(const ostrel::Args& args) {
  const auto map = args.empty() ? nullptr : args[0].As<ostrel::StrMap>();
  if (!map) return {ostrel::Value(), ostrel::NewError("无效的参数")};
  const std::string key =
      map->URLFormEncodeKeylst({"connstr", "user", "pass", "clientid", "connrand", "maxpacket"});
  return {ostrel::Value(MqttStorage().CheckGetRef(key)), nullptr};
}

}  // namespace

void Register() {
  static const bool once = [] {
    // A name registered before keeps its first function; the factory reports it.
    (void)ostrel::factory::RegisterCreateFunc("sp.mqttv5client", CreateMqttV5Client);
    (void)ostrel::factory::RegisterCreateFunc("sp.mqtt", CreateMqttV5Client);
    return true;
  }();
  (void)once;  // registered in its initialiser
}

}  // namespace sp::mqttv5
