// The factory helpers of the TCP connection types: one shared object per key made of the
// creation map's fields, and the bytes that a publication hands them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/byte_view.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/error.h"
#include "ostrel/factory/factory.h"
#include "ostrel/strmap.h"
#include "ostrel/value.h"

namespace sp::sputils {

// The storage of the objects of type T, each made from its key text and shared by the
// holders of that key.
template <class T>
ostrel::ConnectObjectRefStorage& TcpConnStorage() {
  static auto* storage = new ostrel::ConnectObjectRefStorage(
      [](const std::string& key) -> ostrel::ObjectRef { return std::make_shared<T>(key); });
  return *storage;
}

// A create function: the shared T of the key made of `keys` (in that order, when present)
// from the creation map; "无效的参数" for anything but a map.
template <class T>
ostrel::factory::CreateFunc TcpConnCreate(std::vector<std::string> keys) {
  return [keys = std::move(keys)](const ostrel::Args& args) -> ostrel::Result<ostrel::Value> {
    auto map = args.empty() ? nullptr : args.front().As<ostrel::StrMap>();
    if (!map) return {ostrel::Value(), ostrel::NewError("无效的参数")};
    return {ostrel::Value(TcpConnStorage<T>().CheckGetRef(map->URLFormEncodeKeylst(keys))),
            nullptr};
  };
}

// The bytes of a first value that is bytes or text; false for anything else.
inline bool FirstBytes(const ostrel::Args& values, ostrel::ByteView& out) {
  if (values.empty()) return false;
  const ostrel::Value& v = values.front();
  if (v.kind() == ostrel::Kind::Bytes) {
    out = v.AsBytes();
    return true;
  }
  if (v.kind() == ostrel::Kind::String) {
    out = ostrel::ByteView(v.AsString());
    return true;
  }
  return false;
}

}  // namespace sp::sputils
