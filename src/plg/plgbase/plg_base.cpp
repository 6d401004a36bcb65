// PlgBase: id and serial number, close functions, release, and the set-up of its endpoints.
#include "plg/plgbase/plg_base.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/object_dna.h"

namespace plg::plgbase {

SVRef ConfMember(const myproj::wrapper::SuperValue& conf, std::string_view key) {
  auto member = conf.ValueByName(key);
  if (!member) return nullptr;
  return std::make_shared<myproj::wrapper::SuperValue>(std::move(*member));
}

std::string PlugIdFromArgs(const ostrel::Args& args) {
  return !args.empty() && args.front().kind() == ostrel::Kind::String ? args.front().AsString()
                                                                      : std::string();
}

void PlgBase::SetRealPlg(const std::shared_ptr<ostrel::Object>& plug) {
  ostrel::MutexLock lock(mu_);
  real_plg_ = plug;
}

std::shared_ptr<ostrel::Object> PlgBase::RealPlg() const {
  ostrel::MutexLock lock(mu_);
  return real_plg_.lock();
}

std::shared_ptr<ostrel::Object> PlgBase::RealOrSelf() {
  ostrel::MutexLock lock(mu_);
  if (auto real = real_plg_.lock()) return real;
  std::shared_ptr<ostrel::Object> self = weak_from_this().lock();
  real_plg_ = self;
  return self;
}

void PlgBase::AddCloseFunc(std::function<void()> fn) {
  ostrel::MutexLock lock(mu_);
  close_funcs_.push_back(std::move(fn));
}

std::uint32_t PlgBase::CheckDNA() {
  std::uint32_t dna = dna_.load();
  if (dna != 0) return dna;
  const std::uint32_t fresh = goutils::utils::NewObjectDNA();
  return dna_.compare_exchange_strong(dna, fresh) ? fresh : dna;
}

ostrel::Error PlgBase::Close() {
  std::vector<std::function<void()>> funcs;
  {
    ostrel::MutexLock lock(mu_);
    funcs = close_funcs_;
  }
  for (const auto& fn : funcs) {
    if (fn) fn();
  }
  Release();
  return nullptr;
}

std::string PlgBase::GetPlugID() const {
  ostrel::MutexLock lock(mu_);
  return plug_id_;
}

void PlgBase::Release() {
  release_flag_.store(1);
  std::shared_ptr<InnerOutput> status_output;
  std::shared_ptr<InnerEx> input;
  std::shared_ptr<InnerEx> output;
  {
    ostrel::MutexLock lock(mu_);
    status_output = std::move(status_output_ex_);
    input = std::move(input_ex_);
    output = std::move(output_ex_);
  }
  if (status_output) status_output->Release();
  if (input) input->Release();
  if (output) output->Release();
}

std::shared_ptr<InnerEx> PlgBase::CheckInputEx() {
  std::shared_ptr<ostrel::Object> owner = RealOrSelf();
  ostrel::MutexLock lock(mu_);
  if (!input_ex_) {
    input_ex_ = NewInnerEx();
    input_ex_->ConfigOwnerPlug(owner);
  }
  return input_ex_;
}

ostrel::Error PlgBase::ReloadInputConf(const SVRef& conf, InnerSubscribeCallBack cb) {
  std::shared_ptr<InnerEx> input = CheckInputEx();
  if (conf && *conf) {
    (void)input->ReloadConf(conf);  // always succeeds
    // A failed subscription leaves the endpoint configured; the base reports success.
    (void)input->SubscribeFromConf(conf, std::move(cb));
  }
  return nullptr;
}

ostrel::Error PlgBase::ReloadInputConf0(const SVRef& conf) {
  std::shared_ptr<InnerEx> input = CheckInputEx();
  if (conf && *conf) return input->ReloadConf(conf);
  return nullptr;
}

ostrel::Error PlgBase::ReloadOutputConf(const SVRef& conf) {
  std::shared_ptr<InnerEx> output;
  {
    ostrel::MutexLock lock(mu_);
    if (!output_ex_) output_ex_ = NewInnerEx();
    output = output_ex_;
  }
  return output->ReloadConf(conf);
}

ostrel::Error PlgBase::ReloadStatusConf(const SVRef& conf) {
  std::shared_ptr<InnerEx> status;
  {
    ostrel::MutexLock lock(mu_);
    if (!status_ex_) status_ex_ = NewInnerEx();
    status = status_ex_;
  }
  return status->ReloadConf(conf);
}

ostrel::Error PlgBase::ReloadStatusOConf(const SVRef& conf, IntervalHooks hooks) {
  if (!conf || !*conf) return nullptr;
  std::shared_ptr<ostrel::Object> owner = RealPlg();
  std::shared_ptr<InnerOutput> status_output;
  {
    ostrel::MutexLock lock(mu_);
    if (!status_output_ex_) {
      status_output_ex_ = NewInnerOutput();
      status_output_ex_->ConfigOwnerPlug(owner);
    }
    status_output = status_output_ex_;
  }
  return status_output->ReloadConf(conf, std::move(hooks));
}

void PlgBase::SetPlugID(std::string_view id) {
  {
    ostrel::MutexLock lock(mu_);
    plug_id_ = id;
  }
  (void)CheckDNA();  // taken once, kept
}

std::shared_ptr<InnerEx> PlgBase::InputEx() const {
  ostrel::MutexLock lock(mu_);
  return input_ex_;
}

std::shared_ptr<InnerEx> PlgBase::OutputEx() const {
  ostrel::MutexLock lock(mu_);
  return output_ex_;
}

std::shared_ptr<InnerEx> PlgBase::StatusEx() const {
  ostrel::MutexLock lock(mu_);
  return status_ex_;
}

std::shared_ptr<InnerOutput> PlgBase::StatusOutputEx() const {
  ostrel::MutexLock lock(mu_);
  return status_output_ex_;
}

}  // namespace plg::plgbase
