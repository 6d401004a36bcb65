// "zredis.ex": publishing on the caller's thread or through the send cache, and the key/value
// map on Redis strings.
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/anyvalue.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"
#include "plg/zredis/plg_ex_redis.h"
#include "sp/redis/redis_commands.h"

namespace plg::zredis {
namespace {

std::span<const std::uint8_t> Span(const ostrel::Bytes& b) {
  return {b.data(), b.size()};
}

std::string_view View(const ostrel::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

const ostrel::Error& ErrNotConnected() {
  static const ostrel::Error* err = new ostrel::Error(ostrel::NewError("尚未建立连接"));
  return *err;
}

}  // namespace

ostrel::Error PlgExRedis::DispatchData(std::string_view topic, const ostrel::Value&,
                                       const ostrel::Value& data, const ostrel::Value&) {
  return SendKVs(topic, std::span<const ostrel::Value>(&data, 1));
}

ostrel::Error PlgExRedis::SendKVs(std::string_view topic, std::span<const ostrel::Value> values) {
  std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor;
  {
    ostrel::MutexLock lock(mu_);
    monitor = monitor_push_;
  }
  ostrel::Value value;
  if (values.size() == 1) {
    const ostrel::Value& v = values[0];
    if (v.kind() == ostrel::Kind::Bytes || v.kind() == ostrel::Kind::String) {
      // A lent view is copied: the send cache may outlive the call.
      value = v.kind() == ostrel::Kind::Bytes
                  ? ostrel::Value(ostrel::Bytes::Copy(Span(v.AsBytes())))
                  : ostrel::Value(ostrel::Bytes::Copy(v.AsString()));
      if (monitor) monitor->Delta(static_cast<std::int64_t>(value.AsBytes().size()));
    } else {
      value = v;
    }
  } else {
    if (values.size() % 2 != 0)
      return ostrel::NewError(ostrel::Sprintf("键值对个数错误:%d", values.size()));
    myproj::wrapper::SuperValue doc = myproj::wrapper::NewSVObject();
    doc.SetKeyValues(ostrel::Args(values.begin(), values.end()));
    value = ostrel::Value(ostrel::Bytes::Own(doc.AsJSONStringEx(false, false)));
    doc.Clear();
    if (monitor) monitor->Delta(static_cast<std::int64_t>(value.AsBytes().size()));
  }
  return Send(topic, std::move(value));
}

ostrel::Error PlgExRedis::Send(std::string_view topic, ostrel::Value value) {
  if (!use_cache_.load()) {
    ostrel::Error err = InnerSend(topic, value);
    if (err)
      SetText(&Texts::last_warn_redis,
              ostrel::Sprintf("[%s][%s]推送数据异常:%s", ostrel::NowString(), topic,
                              ostrel::ErrText(err)));
    return err;
  }
  std::weak_ptr<PlgExRedis> weak = Self();
  const ostrel::Error err = CacheWorkers()->Post(
      ostrel::Value(std::string(topic)), [weak, t = std::string(topic), value] {
        auto self = weak.lock();
        if (!self) return;
        if (ostrel::Error e = self->InnerSend(t, value)) {
          self->SetText(&Texts::last_warn_redis,
                        ostrel::Sprintf("[%s][%s]推送数据异常:%s", ostrel::NowString(), t,
                                        ostrel::ErrText(e)));
        }
      });
  if (err) {
    push_fail_n_.fetch_add(1);
    SetText(&Texts::last_warning, ostrel::Sprintf("[%s][%s]压入队列异常:%s", ostrel::NowString(),
                                                  topic, ostrel::ErrText(err)));
  }
  return err;
}

ostrel::Error PlgExRedis::InnerSend(std::string_view topic, const ostrel::Value& value) {
  const RedisClientRef clt = Client();
  if (!clt) return ostrel::NewError("Redis连接尚未进行创建");
  send_n_.fetch_add(1);
  redis_push_history_.Touch(std::string(topic), ostrel::Time::Now());
  ostrel::Bytes payload;
  if (value.kind() == ostrel::Kind::Bytes) {
    payload = value.AsBytes();
  } else if (value.kind() == ostrel::Kind::String) {
    payload = ostrel::Bytes::Borrow(
        {reinterpret_cast<const std::uint8_t*>(value.AsString().data()), value.AsString().size()});
  } else if (auto doc = value.As<myproj::wrapper::SuperValue>()) {
    payload = ostrel::Bytes::Own(doc->AsJSONStringEx(false, false));
  } else {
    send_err_n_.fetch_add(1);
    return ostrel::NewError(ostrel::Sprintf("未知的数据类型:%v", value));
  }
  auto [n, err] = clt->Publish(topic, Span(payload));
  if (err) {
    send_err_n_.fetch_add(1);
    return err;
  }
  last_pub_t_.store(ostrel::Time::Now().Unix());
  ostrel::MutexLock lock(mu_);
  if (monitor_send_) monitor_send_->Delta(static_cast<std::int64_t>(payload.size()));
  return nullptr;
}

int PlgExRedis::Pub(std::string_view topic, int, const ostrel::Args& args) {
  const ostrel::Value value = args.empty() ? ostrel::Value() : args[0];
  if (!use_cache_.load()) {
    const ostrel::Error err = InnerPub(topic, value);
    goutils::utils::TryCallBack(value, ostrel::Value(Self()), err);
    return err ? -1 : 1;
  }
  // The value is queued: a lent byte view is copied first.
  ostrel::Value queued = value;
  if (value.kind() == ostrel::Kind::Bytes)
    queued = ostrel::Value(ostrel::Bytes::Copy(Span(value.AsBytes())));
  std::weak_ptr<PlgExRedis> weak = Self();
  const ostrel::Error err = CacheWorkers()->Post(
      ostrel::Value(std::string(topic)), [weak, t = std::string(topic), queued] {
        auto self = weak.lock();
        if (!self) return;
        const ostrel::Error e = self->InnerPub(t, queued);
        goutils::utils::TryCallBack(queued, ostrel::Value(self), e);
      });
  if (err) {
    goutils::utils::TryCallBack(value, ostrel::Value(Self()), err);
    return -1;
  }
  return 1;
}

ostrel::Error PlgExRedis::InnerPub(std::string_view topic, const ostrel::Value& value) {
  const RedisClientRef clt = Client();
  if (!clt) {
    send_err_n_.fetch_add(1);
    return ErrNotConnected();
  }
  if (value.IsNull()) {
    send_err_n_.fetch_add(1);
    return ostrel::NewError("数据为nil");
  }
  auto [buf, ok] = goutils::utils::TryGetBuf(value);
  if (!ok) {
    send_err_n_.fetch_add(1);
    return ostrel::NewError("未知的数据");
  }
  auto [n, err] = clt->Publish(topic, Span(buf));
  if (err) {
    SetText(&Texts::last_warn_redis, ostrel::Sprintf("[%s]topic:%s, err:%s", ostrel::NowString(),
                                                     topic, ostrel::ErrText(err)));
    send_err_n_.fetch_add(1);
    return err;
  }
  last_pub_t_.store(ostrel::Time::Now().Unix());
  ostrel::MutexLock lock(mu_);
  if (monitor_send_) monitor_send_->Delta(static_cast<std::int64_t>(buf.size()));
  return nullptr;
}

ostrel::Error PlgExRedis::SetValue(std::string_view key, const ostrel::Value& value) {
  const RedisClientRef clt = Client();
  if (!clt) return ostrel::NewError("尚未建立连接!");
  auto [buf, ok] = goutils::utils::TryGetBuf(value);
  const std::string text = ok ? std::string(View(buf)) : ostrel::Sprintf("%v", value);
  const std::string_view args[] = {"SET", key, text};
  ostrel::Error err = clt->Do(args).err;
  if (err)
    SetText(&Texts::last_warn_redis,
            ostrel::Sprintf("[%s]SET %s err:%s", ostrel::NowString(), key, ostrel::ErrText(err)));
  return err;
}

ostrel::Result<ostrel::Value> PlgExRedis::GetValue(std::string_view key) {
  const RedisClientRef clt = Client();
  if (!clt) return {ostrel::Value(""), ostrel::NewError("尚未建立连接!")};
  const std::string_view args[] = {"GET", key};
  auto [text, err] = sp::redis::DoText(*clt, args);
  if (err)
    SetText(&Texts::last_warn_redis,
            ostrel::Sprintf("[%s]GET %s err:%s", ostrel::NowString(), key, ostrel::ErrText(err)));
  return {ostrel::Value(std::move(text)), err};
}

ostrel::Result<bool> PlgExRedis::RemoveValue(std::string_view key) {
  const RedisClientRef clt = Client();
  if (!clt) return {false, ostrel::NewError("尚未建立连接!")};
  const std::string_view args[] = {"DEL", key};
  auto [n, err] = sp::redis::DoInt(*clt, args);
  if (err)
    SetText(&Texts::last_warn_redis, ostrel::Sprintf("[%s]Remove %s err:%s", ostrel::NowString(),
                                                     key, ostrel::ErrText(err)));
  return {n == 1, err};
}

}  // namespace plg::zredis
