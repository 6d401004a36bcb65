// The cell-pull plug-in: configuring its two halves, the relay and its status pages.
#include "pkg/cellpull/cell_pull.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/timeutil.h"
#include "sp/sputils/sp_base_pub.h"
#include "sp/sputils/sp_base_sub.h"

namespace pkg::cellpull {

using myproj::wrapper::SuperValue;
using ostrel::Value;

PlgCellPull::PlgCellPull(std::string id)
    : PlgBase(id),
      recvM_(goutils::utils::NewMonitorSpeedSizeRec()),
      sub_(std::make_unique<sp::sputils::SpBaseSub>(id)),
      pub_(std::make_unique<sp::sputils::SpBasePub>(id)) {
  recvM_->Id = id;
  Messages().SetShowLvl(kDefaultShowLvl);
}

PlgCellPull::~PlgCellPull() = default;

ostrel::Error PlgCellPull::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  ostrel::MutexLock lock(conf_mu_);
  msg_pages_.Configure(*this, conf);
  goutils::utils::DefaultMonitorCenter().AddMonitorRec(Value(recvM_), recvM_);
  std::weak_ptr<PlgBase> weak = weak_from_this();
  auto relay = [weak](std::string_view, std::string_view, const ostrel::Args& values) {
    auto self = std::static_pointer_cast<PlgCellPull>(weak.lock());
    return !self || self->Relay(values);
  };
  // Connection errors stay in the halves' status texts.
  plg::plgbase::SVRef subconf = plg::plgbase::ConfMember(conf, "subconf");
  (void)sub_->ReloadConf(subconf.get(), relay);  // as above
  plg::plgbase::SVRef pubconf = plg::plgbase::ConfMember(conf, "pubconf");
  (void)pub_->ReloadConf(pubconf.get(), [](std::string_view, std::string_view,
                                           const ostrel::Args&) { return true; });  // as above
  return nullptr;
}

bool PlgCellPull::Relay(const ostrel::Args& values) {
  if (values.size() < 2 || !values[0].IsInteger()) return true;
  const bool zero = values[0].IsSigned() ? values[0].AsInt() == 0 : values[0].AsUint() == 0;
  if (!zero || values[1].kind() != ostrel::Kind::Bytes) return true;
  recvM_->Delta(static_cast<std::int64_t>(values[1].AsBytes().size()));
  (void)pub_->Pub("", 0, {values[1]});  // a closed or failing half drops the block
  return true;
}

ostrel::Error PlgCellPull::Close() {
  {
    ostrel::MutexLock lock(conf_mu_);
    (void)sub_->Close();  // closing a half always succeeds
    (void)pub_->Close();
  }
  (void)PlgBase::Close();  // always succeeds
  goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(Value(recvM_));
  Messages().Drop();
  return nullptr;
}

Value PlgCellPull::DoStatusRequestRequest(const ostrel::Args& args) {
  return LeveledMessages::StatusPage(*this, args, [this] {
    auto status = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    status->SetKeyValue("msgShowLvl", static_cast<std::int64_t>(MsgShowLvl()));
    status->SetKeyValue("recvM", recvM_->Info());
    status->SetKeyValue("sub", sub_->GetStatus({Value(sub_->GetDefaultTopic())}));
    status->SetKeyValue("pub", pub_->StatusText());
    status->SetKeyValue("now", ostrel::NowString());
    return Value(status);
  });
}

ostrel::Result<Value> CreateVrsCellPullPlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<PlgCellPull>(plg::plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace pkg::cellpull
