// The relay node plug-in: configuration of its halves, the code tables of their callbacks,
// the relay itself, messages, status answers and close.
#include "plg/plgbase/sub_pub_node.h"

#include <chrono>
#include <mutex>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/factory/factory.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/sv_args.h"

namespace plg::plgbase {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

// Messages of the halves' callbacks are always of this level.
constexpr int kEventMsgLevel = 2;

// A first value that is no integer counts as 0.
std::int64_t EventCode(const ostrel::Args& args) {
  const Value& v = args.front();
  if (v.IsSigned()) return v.AsInt();
  if (v.IsUnsigned()) return static_cast<std::int64_t>(v.AsUint());
  return 0;
}

// The values from `from` on, printed as a list: "[a b c]".
std::string ListText(const ostrel::Args& args, std::size_t from) {
  ostrel::List rest;
  if (from < args.size()) rest.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  return ostrel::Sprintf("%v", Value(std::move(rest)));
}

// The value at `i` as "%v" prints it (an error's text); empty past the end.
std::string ArgText(const ostrel::Args& args, std::size_t i) {
  return i < args.size() ? ostrel::Sprintf("%v", args[i]) : std::string();
}

// A callback that reaches the node only while it lives.
SubFunc NodeCallBack(const std::shared_ptr<PlgSubPubNode>& node,
                     bool (PlgSubPubNode::*on_event)(const ostrel::Args&)) {
  return [weak = std::weak_ptr<PlgSubPubNode>(node), on_event](std::string_view, std::string_view,
                                                               const ostrel::Args& args) {
    auto self = weak.lock();
    return self ? ((*self).*on_event)(args) : false;
  };
}

}  // namespace

PlgSubPubNode::PlgSubPubNode(std::string id)
    : PlgBase(id),
      recv_monitor_(goutils::utils::NewMonitorSpeedSizeRec()),
      sub_node_(id),
      send_monitor_(goutils::utils::NewMonitorSpeedSizeRec()),
      pub_node_(id) {
  Messages().SetShowLvl(2);
}

PlgSubPubNode::~PlgSubPubNode() = default;

ostrel::Error PlgSubPubNode::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  const bool first = !MsgList();
  if (first) {
    Messages().Ensure();
    Messages().SetShowLvl(2);
  }
  Messages().SetShowLvl(static_cast<std::int8_t>(conf.AsInt64("msgshowlvl", MsgShowLvl())));
  {
    ostrel::MutexLock lock(mu_);
    if (!monitors_added_) {
      monitors_added_ = true;
      // Both are monitor objects, which the centre always takes.
      (void)goutils::utils::DefaultMonitorCenter().AddMonitor(Value(recv_monitor_));
      (void)goutils::utils::DefaultMonitorCenter().AddMonitor(Value(send_monitor_));  // as above
    }
  }
  auto self = std::static_pointer_cast<PlgSubPubNode>(shared_from_this());
  // A half that fails to open shows it in its step message; the configuration stands.
  (void)pub_node_.ReloadConf(ConfMember(conf, "pubconf").get(),
                             NodeCallBack(self, &PlgSubPubNode::OnPubEvent));
  (void)sub_node_.ReloadConf(ConfMember(conf, "subconf").get(),  // as above
                             NodeCallBack(self, &PlgSubPubNode::OnSubEvent));
  const std::int64_t secs = conf.AsInt64("status-interval-secs", 30);
  const std::string id = GetPlugID();
  // A full command queue only delays the status entry; nothing depends on it.
  (void)ostrel::gotask::DefaultPatrolTask().AddTask(
      Value(id), std::chrono::seconds(secs), [id](const Value&, const ostrel::Args&) {
        // An empty run of the plug-in's key: a refused post loses nothing.
        (void)goutils::utils::DefaultGroupTaskExecutor().Post(Value(id), [] {});
      });
  return nullptr;
}

ostrel::Error PlgSubPubNode::Close() {
  // A closed half answers the closed-pipe error: it is skipped.
  if (!sub_node_.GetSubSessionID().empty()) (void)sub_node_.Close();
  if (!pub_node_.GetSubSessionID().empty()) (void)pub_node_.Close();      // as above
  (void)PlgBase::Close();                                                 // always succeeds
  (void)ostrel::gotask::DefaultPatrolTask().DelTask(Value(GetPlugID()));  // as at the add
  ostrel::MutexLock lock(mu_);
  if (monitors_added_) {
    monitors_added_ = false;
    goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(Value(recv_monitor_));
    goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(Value(send_monitor_));
  }
  return nullptr;
}

void PlgSubPubNode::SetLastMsg(std::string_view text) {
  std::string msg = ostrel::Sprintf("[%s]%s", ostrel::NowString(), text);
  ostrel::MutexLock lock(mu_);
  last_msg_ = std::move(msg);
}

std::string PlgSubPubNode::LastMsg() const {
  ostrel::MutexLock lock(mu_);
  return last_msg_;
}

bool PlgSubPubNode::Relay(const Value& data) {
  ostrel::Bytes block;
  if (data.kind() == ostrel::Kind::Bytes) {
    block = data.AsBytes();
  } else if (data.kind() == ostrel::Kind::String) {
    const std::string& text = data.AsString();
    // Lent for the call, as the connection lent the text.
    block =
        ostrel::Bytes::Borrow({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  } else {
    return false;
  }
  recv_monitor_->Delta(static_cast<std::int64_t>(block.size()));
  (void)pub_node_.Pub("", 0, ostrel::Args{Value(std::move(block))});  // the pub half counts
  return true;
}

bool PlgSubPubNode::OnSubEvent(const ostrel::Args& args) {
  if (args.empty()) return false;
  switch (EventCode(args)) {
    case 3:
      return args.size() > 1 && Relay(args[1]);
    case 11:
    case 33:
      return args.size() > 2 && Relay(args[2]);
    case 10: {
      const std::string err = ArgText(args, 1);
      SetLastMsg(ostrel::Sprintf("sub连接出现异常:%s", err));
      LogWarnMessage(kEventMsgLevel, "sub连接出现异常:%s", err);
      return true;
    }
    case 20: {
      const std::string list = ListText(args, 1);
      SetLastMsg(ostrel::Sprintf("sub消息:%s", list));
      LogInfoMessage(kEventMsgLevel, "[sub]%s", list);
      return true;
    }
    case 21: {
      if (args.size() > 1 && args[1].kind() == ostrel::Kind::Error) {
        SetLastMsg(ostrel::Sprintf("sub异常:%v", args[1]));
        if (args.size() == 2) {
          LogWarnMessage(kEventMsgLevel, "sub出现异常:%v", args[1]);
        } else {
          LogWarnMessage(kEventMsgLevel, "sub出现异常:%v, %s", args[1], ListText(args, 2));
        }
      } else {
        LogWarnMessage(kEventMsgLevel, "sub出现异常:%s", ListText(args, 1));
      }
      return true;
    }
    default:
      return true;
  }
}

bool PlgSubPubNode::OnPubEvent(const ostrel::Args& args) {
  if (args.empty()) return false;
  switch (EventCode(args)) {
    case 2:
      LogInfoMessage(kEventMsgLevel, "pub连接成功");
      return true;
    case 4:
      if (args.size() > 1 && args[1].kind() == ostrel::Kind::Bytes)
        send_monitor_->Delta(static_cast<std::int64_t>(args[1].AsBytes().size()));
      return true;
    case 5:
      LogWarnMessage(kEventMsgLevel, "pub连接断开:%s", ArgText(args, 1));
      return true;
    case 10: {
      const std::string err = ArgText(args, 1);
      SetLastMsg(ostrel::Sprintf("pub连接出现异常:%s", err));
      LogWarnMessage(kEventMsgLevel, "pub连接出现异常:%s", err);
      return true;
    }
    case 20: {
      const std::string list = ListText(args, 1);
      SetLastMsg(ostrel::Sprintf("消息:%s", list));
      LogInfoMessage(kEventMsgLevel, "[pub]%s", list);
      return true;
    }
    case 21:
      if (args.size() > 1 && args[1].kind() == ostrel::Kind::Error) {
        SetLastMsg(ostrel::Sprintf("pub异常:%v", args[1]));
        LogWarnMessage(kEventMsgLevel, "pub出现异常:%v", args[1]);
      }
      return true;
    default:
      return true;
  }
}

Value PlgSubPubNode::StatusDoc() {
  auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
  doc->SetKeyValue("submonitor", recv_monitor_->Info());
  doc->SetKeyValue("subnode", sub_node_.StatusText());
  doc->SetKeyValue("pubmonitor", send_monitor_->Info());
  doc->SetKeyValue("pubnode", pub_node_.StatusText());
  doc->SetKeyValue("lastmsg", ostrel::MaskSecrets(LastMsg()));
  doc->SetKeyValue("msgShowLvl", static_cast<int>(MsgShowLvl()));
  doc->SetKeyValue("now", ostrel::NowString());
  return Value(doc);
}

Value PlgSubPubNode::DoStatusRequestRequest(const ostrel::Args& args) {
  auto [request, err] = NewSVArgs(true, args);
  const std::int64_t type = (!err && request && *request) ? request->AsInt64("type", 0) : 0;
  std::int64_t lvl = -1;
  if (type == 97) lvl = request->AsInt64("lvl", -1);
  if (request) request->Clear();
  switch (type) {
    case 1:
      return Value(std::make_shared<SuperValue>(myproj::wrapper::NewSVArray()));
    case 97: {
      const auto level = static_cast<std::int8_t>(lvl);
      if (level != -1) Messages().SetShowLvl(level);
      SuperValue reply = myproj::wrapper::NewSVObject();
      reply.SetKeyValue("code", 0);
      reply.SetKeyValue("lvl", static_cast<int>(MsgShowLvl()));
      return Value(reply.AsJSONStringEx(false, false));
    }
    case 98:
      return Value(MsgList());
    case 99:
      return StatusDoc();
    default: {
      std::string page;
      for (auto [href, caption] : {std::pair{"status?type=99", "status"},
                                   std::pair{"status?type=98&n=100&searchval=", "msglist"},
                                   std::pair{"status?type=97&lvl=", "msgshowlvl"},
                                   std::pair{"status?type=1&n=100&searchval=", "lst"}}) {
        page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>\n", href, caption);
      }
      return Value(ostrel::Bytes::Own(std::move(page)));
    }
  }
}

ostrel::Result<Value> CreatePlgSubPubNodeFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<PlgSubPubNode>(PlugIdFromArgs(args))), nullptr};
}

void RegisterSubPubNode() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("plgs.subpubnode", CreatePlgSubPubNodeFunc);
  });
}

}  // namespace plg::plgbase
