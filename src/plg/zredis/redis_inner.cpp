// RedisInner: options from the configuration, the client's life, status texts and the data
// commands over the current client.
#include "plg/zredis/redis_inner.h"

#include <cstdio>
#include <thread>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/time_wheel.h"
#include "ostrel/format.h"
#include "ostrel/io.h"
#include "ostrel/numconv.h"
#include "ostrel/timeutil.h"

namespace plg::zredis {
namespace {

sp::redis::RedisOptions ClientOptions(const RedisInnerOptions& o) {
  sp::redis::RedisOptions out;
  out.addr = o.addr;
  out.user = o.user;
  out.pass = o.pass;
  out.timeout = 3 * ostrel::kSecond;
  out.read_timeout = o.read_timeout_ms * ostrel::kMillisecond;
  out.write_timeout = o.write_timeout_ms * ostrel::kMillisecond;
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  out.pool_size = o.pool_size > 0 ? static_cast<int>(o.pool_size) : 10 * cpus;
  return out;
}

std::string UserAt(const RedisInnerOptions& o) {
  return o.pass.empty() ? ostrel::Sprintf("%s@%s", o.user, o.addr)
                        : ostrel::Sprintf("%s:****@%s", o.user, o.addr);
}

constexpr std::string_view kNotConfigured = "服务器尚未进行配置";

}  // namespace

std::string ReplaceDollars(std::string_view text) {
  return goutils::utils::ReplacePlaceholder(text, "$$", "$$");
}

const ostrel::Error& ErrNoClient() {
  static const ostrel::Error* err = new ostrel::Error(ostrel::NewError("尚未创建连接"));
  return *err;
}

std::string PubSubString(const sp::redis::RedisPatternStream& sub) {
  std::string names;
  for (const std::string& n : sub.Names()) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  return ostrel::Sprintf("PubSub(%s)", names);
}

RedisInner::~RedisInner() {
  Close();
}

bool RedisInner::ReloadConf(const myproj::wrapper::SuperValue* conf) {
  if (conf == nullptr || !*conf) return false;
  ostrel::MutexLock lock(mu_);
  if (!opt_) opt_.emplace();
  const RedisInnerOptions before = *opt_;
  RedisInnerOptions& o = *opt_;
  if (const std::string addr = conf->StringByName("addr", ""); !addr.empty())
    o.addr = ReplaceDollars(addr);
  if (const std::string size = conf->StringByName("pool-size", ""); !size.empty())
    o.pool_size = ostrel::StrToIntDef(ReplaceDollars(size), 5);
  if (conf->Exists("user")) o.user = ReplaceDollars(conf->StringByName("user", ""));
  if (conf->Exists("pass")) o.pass = ReplaceDollars(conf->StringByName("pass", ""));
  o.read_timeout_ms =
      ostrel::StrToIntDef(ReplaceDollars(conf->StringByName("readtimeout-ms", "0")), 0);
  o.write_timeout_ms =
      ostrel::StrToIntDef(ReplaceDollars(conf->StringByName("writetimeout-ms", "0")), 0);
  return !(o == before);
}

bool RedisInner::Config(std::string_view addr, std::string_view user, std::string_view pass) {
  ostrel::MutexLock lock(mu_);
  if (!opt_) opt_.emplace();
  bool changed = false;
  for (auto [field, value] :
       {std::pair{&opt_->addr, addr}, std::pair{&opt_->user, user}, std::pair{&opt_->pass, pass}}) {
    if (*field != value) {
      *field = std::string(value);
      changed = true;
    }
  }
  return changed;
}

std::optional<RedisInnerOptions> RedisInner::Options() const {
  ostrel::MutexLock lock(mu_);
  return opt_;
}

void RedisInner::CheckNewClt() {
  std::int32_t expected = 0;
  if (!busyflag_.compare_exchange_strong(expected, 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  RedisClientRef old;
  {
    ostrel::MutexLock lock(mu_);
    old = std::move(clt_);
    if (opt_ && !opt_->addr.empty())
      clt_ = std::make_shared<sp::redis::RedisPool>(ClientOptions(*opt_));
  }
  if (old) old->Close();
  busyflag_.store(0);
}

RedisClientRef RedisInner::CheckGetClt() {
  {
    ostrel::MutexLock lock(mu_);
    if (clt_ || !opt_ || opt_->addr.empty()) return clt_;
  }
  CheckNewClt();
  return Clt();
}

RedisClientRef RedisInner::Clt() const {
  ostrel::MutexLock lock(mu_);
  return clt_;
}

ostrel::Error RedisInner::Ping() {
  const RedisClientRef clt = Clt();
  if (!clt) return ErrNoClient();
  return clt->Ping();
}

void RedisInner::Close() {
  RedisClientRef old;
  {
    ostrel::MutexLock lock(mu_);
    old = std::move(clt_);
  }
  if (old) goutils::utils::PanicHandler([&] { old->Close(); });
}

void RedisInner::RequestDis(std::string_view) {
  Close();
}

std::string RedisInner::RedisAddr() const {
  ostrel::MutexLock lock(mu_);
  return opt_ ? opt_->addr : "";
}

std::string RedisInner::ConnString() const {
  ostrel::MutexLock lock(mu_);
  return opt_ ? UserAt(*opt_) : "";
}

std::string RedisInner::StatusString() const {
  ostrel::MutexLock lock(mu_);
  if (!opt_) return "未配置";
  if (opt_->addr.empty()) return "连接信息尚未进行配置";
  if (!clt_) return "尚未创建连接到服务器";
  return ostrel::Sprintf("%s,%s", UserAt(*opt_), last_err_);
}

std::string RedisInner::LastErr() const {
  ostrel::MutexLock lock(mu_);
  return last_err_;
}

void RedisInner::SetLastErr(std::string text) {
  ostrel::MutexLock lock(mu_);
  last_err_ = std::move(text);
}

RedisPSubRef RedisInner::NewPSubscribe(std::span<const std::string> patterns) {
  const RedisClientRef clt = Clt();
  if (!clt) return nullptr;
  auto sub = std::make_shared<sp::redis::RedisPatternStream>(clt->Options());
  for (const std::string& p : patterns)
    sub->PSubscribe(p);
  return sub;
}

ostrel::Error RedisInner::SetKeyValue(std::string_view key, std::string_view value,
                                      ostrel::Duration expiry) {
  const RedisClientRef clt = CheckGetClt();
  if (!clt) {
    SetLastErr(ostrel::Sprintf("[%s]Set fail:%s", ostrel::NowString(), kNotConfigured));
    return ostrel::NewError(std::string(kNotConfigured));
  }
  const std::string ms = std::to_string(expiry / ostrel::kMillisecond);
  std::vector<std::string_view> args{"SET", key, value};
  if (expiry != ostrel::Duration{0}) args.insert(args.end(), {"PX", ms});
  ostrel::Error err = clt->Do(args).err;
  if (err)
    SetLastErr(ostrel::Sprintf("[%s]Set fail:%s", ostrel::NowString(), ostrel::ErrText(err)));
  return err;
}

std::vector<std::string> RedisInner::GetKeys(std::string_view pattern) {
  const RedisClientRef clt = CheckGetClt();
  if (!clt) {
    SetLastErr(ostrel::Sprintf("[%s]Get fail:%s", ostrel::NowString(), kNotConfigured));
    return {};
  }
  const std::string_view args[] = {"KEYS", pattern};
  auto [keys, err] = sp::redis::DoTexts(*clt, args);
  if (err && err != sp::redis::ErrNil())
    SetLastErr(ostrel::Sprintf("[%s]Get fail:%s", ostrel::NowString(), ostrel::ErrText(err)));
  return err ? std::vector<std::string>{} : std::move(keys);
}

std::string RedisInner::StringByName(std::string_view key, std::string_view def) {
  const RedisClientRef clt = CheckGetClt();
  if (!clt) {
    SetLastErr(ostrel::Sprintf("[%s]Get fail:%s", ostrel::NowString(), kNotConfigured));
    return std::string(def);
  }
  const std::string_view args[] = {"GET", key};
  auto [value, err] = sp::redis::DoText(*clt, args);
  if (err == sp::redis::ErrNil()) return "";
  if (err) {
    SetLastErr(ostrel::Sprintf("[%s]Get fail:%s", ostrel::NowString(), ostrel::ErrText(err)));
    return std::string(def);
  }
  return value;
}

ostrel::Result<std::string> RedisInner::HStringByName(std::string_view key,
                                                      std::string_view field) {
  const RedisClientRef clt = Clt();
  if (!clt) return {{}, ostrel::ErrClosedPipe()};
  const std::string_view args[] = {"HGET", key, field};
  return sp::redis::DoText(*clt, args);
}

ostrel::Result<std::int64_t> RedisInner::HIntByName(std::string_view key, std::string_view field) {
  const RedisClientRef clt = Clt();
  if (!clt) return {0, ostrel::ErrClosedPipe()};
  const std::string_view args[] = {"HGET", key, field};
  auto [text, err] = sp::redis::DoText(*clt, args);
  return {ostrel::StrToIntDef(text, 0), err};
}

ostrel::Result<std::int64_t> RedisInner::IntCommand(std::span<const std::string_view> args) {
  const RedisClientRef clt = Clt();
  if (!clt) return {0, ErrNoClient()};
  return sp::redis::DoInt(*clt, args);
}

ostrel::Result<std::int64_t> RedisInner::HSet(std::string_view key, std::string_view field,
                                              std::string_view value) {
  const std::string_view args[] = {"HSET", key, field, value};
  return IntCommand(args);
}

ostrel::Result<std::int64_t> RedisInner::HDel(std::string_view key, std::string_view field) {
  const std::string_view args[] = {"HDEL", key, field};
  return IntCommand(args);
}

ostrel::Result<std::int64_t> RedisInner::HIncrby(std::string_view key, std::string_view field,
                                                 std::int64_t n) {
  const std::string ns = std::to_string(n);
  const std::string_view args[] = {"HINCRBY", key, field, ns};
  return IntCommand(args);
}

ostrel::Result<std::int64_t> RedisInner::HIncrbyIf(std::string_view key, std::string_view field,
                                                   std::int64_t n, std::int64_t max) {
  const RedisClientRef clt = Clt();
  if (!clt) return {0, ErrNoClient()};
  const std::string ns = std::to_string(n), maxs = std::to_string(max);
  const std::string_view keys[] = {key};
  const std::string_view args[] = {field, ns, maxs};
  auto [reply, err] = hincrby_if_.Run(*clt, keys, args);
  if (err) {
    hincrby_if_.Forget();
    return {0, err};
  }
  if (reply.kind != sp::redis::RedisReply::Kind::kInteger) {
    return {0, ostrel::NewError(ostrel::Sprintf("未知的数据格式%v", reply.str))};
  }
  return {reply.integer, nullptr};
}

ostrel::Result<std::int64_t> RedisInner::SAdd(std::string_view key,
                                              std::span<const std::string> members) {
  std::vector<std::string_view> args{"SADD", key};
  args.insert(args.end(), members.begin(), members.end());
  return IntCommand(args);
}

ostrel::Result<std::int64_t> RedisInner::SDel(std::string_view key,
                                              std::span<const std::string> members) {
  std::vector<std::string_view> args{"SREM", key};
  args.insert(args.end(), members.begin(), members.end());
  return IntCommand(args);
}

ostrel::Result<bool> RedisInner::SIsMember(std::string_view key, std::string_view member) {
  const std::string_view args[] = {"SISMEMBER", key, member};
  auto [n, err] = IntCommand(args);
  return {n == 1, err};
}

ostrel::Result<std::int64_t> RedisInner::SLen(std::string_view key) {
  const std::string_view args[] = {"SCARD", key};
  return IntCommand(args);
}

ostrel::Result<std::vector<std::string>> RedisInner::GetSetMemberList(std::string_view key) {
  const RedisClientRef clt = Clt();
  if (!clt) return {{}, ErrNoClient()};
  const std::string_view args[] = {"SMEMBERS", key};
  return sp::redis::DoTexts(*clt, args);
}

ostrel::Result<std::string> RedisInner::SPop(std::string_view key) {
  const RedisClientRef clt = Clt();
  if (!clt) return {{}, ErrNoClient()};
  const std::string_view args[] = {"SPOP", key};
  return sp::redis::DoText(*clt, args);
}

ostrel::Result<std::int64_t> RedisInner::LLen(std::string_view key) {
  const std::string_view args[] = {"LLEN", key};
  return IntCommand(args);
}

ostrel::Result<std::int64_t> RedisInner::LPush(std::string_view key, std::string_view value) {
  const std::string_view args[] = {"LPUSH", key, value};
  return IntCommand(args);
}

ostrel::Result<std::int64_t> RedisInner::RPush(std::string_view key, std::string_view value) {
  const std::string_view args[] = {"RPUSH", key, value};
  return IntCommand(args);
}

ostrel::Result<std::string> RedisInner::LPop(std::string_view key) {
  const RedisClientRef clt = Clt();
  if (!clt) return {"0", ErrNoClient()};
  const std::string_view args[] = {"LPOP", key};
  return sp::redis::DoText(*clt, args);
}

ostrel::Result<std::string> RedisInner::RPop(std::string_view key) {
  const RedisClientRef clt = Clt();
  if (!clt) return {"0", ErrNoClient()};
  const std::string_view args[] = {"RPOP", key};
  return sp::redis::DoText(*clt, args);
}

ostrel::Result<std::int64_t> RedisInner::LRem(std::string_view key, std::string_view value) {
  const std::string_view args[] = {"LREM", key, "0", value};
  return IntCommand(args);
}

ostrel::Result<bool> RedisInner::LIsMember(std::string_view key, std::string_view value) {
  const RedisClientRef clt = Clt();
  if (!clt) return {false, ErrNoClient()};
  auto [len, err] = LLen(key);
  if (err) {
    std::printf("Error LLEN:%s\n", ostrel::ErrText(err).c_str());
    return {false, err};
  }
  const std::string last = std::to_string(len - 1);
  const std::string_view args[] = {"LRANGE", key, "0", last};
  auto [items, rerr] = sp::redis::DoTexts(*clt, args);
  if (rerr) {
    std::printf("Error LRANGE:%s\n", ostrel::ErrText(rerr).c_str());
    return {false, rerr};
  }
  for (const std::string& item : items)
    if (item == value) return {true, nullptr};
  return {false, nullptr};
}

void PingAfterNewClient(
    const std::weak_ptr<RedisInner>& holder,
    std::function<void(const std::string& addr, const ostrel::Error& err)> done) {
  goutils::utils::DefaultTimeWheel().AddTaskNextTime(
      ostrel::Value(),
      [holder, done = std::move(done)] {
        auto h = holder.lock();
        if (!h || !h->Clt()) return;
        done(h->RedisAddr(), h->Ping());
      },
      ostrel::Time::Now().Add(ostrel::kSecond));
}

}  // namespace plg::zredis
