// The open and close steps both stream halves go through, their step messages and status
// texts.
#include "sp/sputils/sp_base_half.h"

#include <optional>
#include <utility>

#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/io.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "ostrel/urlescape.h"

namespace sp::sputils {
namespace {

// The configuration text with the values the base library's masking hides shown masked.
std::string MaskedConfText(const ostrel::StrMap& map) {
  return map.SortRangeEncodeEx(
      "=", ";",
      [](const std::string& k,
         const std::string& v) -> std::optional<std::pair<std::string, std::string>> {
        const std::string piece = ostrel::QueryEscape(k) + "=" + ostrel::QueryEscape(v);
        const std::string masked = ostrel::MaskConnKeyPasswords(piece);
        if (masked == piece) return std::pair(k, v);
        auto [shown, err] = ostrel::QueryUnescape(ostrel::Split2Str(masked, "=").second);
        return std::pair(k, err ? std::string("****") : shown);
      });
}

}  // namespace

SpBaseHalf::SpBaseHalf(std::string prefix, const Texts& texts)
    : logger_(&ostrel::DefaultSysLogger()), prefix_(std::move(prefix)), texts_(texts) {}

SpBaseHalf::~SpBaseHalf() {
  ostrel::WriterLock lock(lk_);
  CloseLocked();
}

std::string SpBaseHalf::GetSubSessionID() const {
  return Load()->sessionid;
}

std::string SpBaseHalf::ConfString() const {
  return Load()->conftext;
}

std::string SpBaseHalf::StatusText() const {
  const auto v = Load();
  if (v->conn) {
    std::string status = v->conn->GetStatus();
    if (!status.empty()) return status;
  }
  return ostrel::Sprintf("%s, step:%s", v->confshow, v->step);
}

std::string SpBaseHalf::GetStatus(const ostrel::Args& args) const {
  const auto v = Load();
  if (v->conn) return v->conn->GetStatus(args);
  return ostrel::Sprintf("%s, step:%s", v->confshow, v->step);
}

ostrel::Error SpBaseHalf::Close() {
  ostrel::WriterLock lock(lk_);
  if (Load()->sessionid.empty()) return ostrel::ErrClosedPipe();
  CloseLocked();
  logger_ = nullptr;
  return nullptr;
}

void SpBaseHalf::Step(std::string_view text) {
  std::string step = ostrel::Sprintf("[%s]%s", ostrel::NowString(), text);
  Update([&](View& v) { v.step = std::move(step); });
}

void SpBaseHalf::OpenStep(std::string_view detail) {
  Step(ostrel::Sprintf("%s:%s", texts_.open, detail));
}

void SpBaseHalf::SetConfText(const ostrel::StrMap& map) {
  std::string text = ConfText(map);
  std::string shown = MaskedConfText(map);
  Update([&](View& v) {
    v.conftext = std::move(text);
    v.confshow = std::move(shown);
  });
}

ostrel::Error SpBaseHalf::OpenConnection(const ostrel::StrMap& map) {
  if (Load()->sessionid.empty()) {
    const std::uint32_t n = texts_.session_counter->fetch_add(1) + 1;
    std::string id = ostrel::Sprintf("%s-%s-%d", prefix_, texts_.kind, n);
    Update([&](View& v) { v.sessionid = std::move(id); });
  }
  OpenStep("0");
  const std::string name = "sp." + map.StringByName("conntype", "");
  auto [made, err] = ostrel::factory::CreateInstance(
      name, ostrel::Args{ostrel::Value(std::make_shared<ostrel::StrMap>(map))});
  std::shared_ptr<ostrel::ObjectInnerRef> conn;
  if (!err) {
    conn = made.As<ostrel::ObjectInnerRef>();
    if (!conn) err = ostrel::NewError(ostrel::Sprintf("%s不是ostrel.ObjectInnerRef对象", name));
  }
  if (err) {
    OpenStep(ostrel::Sprintf("-1, err:%s", ostrel::ErrText(err)));
    return err;
  }
  OpenStep("1");
  ostrel::ObjectRef obj = conn->GetObject();
  sub_ = dynamic_cast<ostrel::subpub::ISub*>(obj.get());
  unsub_ = dynamic_cast<ostrel::subpub::IUnsub*>(obj.get());
  Update([&](View& v) {
    v.conn = std::move(conn);
    v.obj = std::move(obj);
  });
  return nullptr;
}

void SpBaseHalf::SubscribeTopic(std::string_view topic, const SubFunc& fn) {
  if (sub_ == nullptr || !fn) return;
  sub_->Sub(Load()->sessionid, topic, fn);
  topics_.emplace_back(topic);
}

void SpBaseHalf::CloseLocked() {
  const auto v = Load();
  if (!v->conn) return;
  Step(ostrel::Sprintf("%s:0", texts_.close));
  if (unsub_ != nullptr) {
    for (const std::string& topic : topics_)
      (void)unsub_->Unsub(v->sessionid, topic);  // the connection goes anyway
  }
  topics_.clear();
  sub_ = nullptr;
  unsub_ = nullptr;
  // Publications from now on find no connection; those under way hold their own snapshot.
  Update([](View& next) {
    next.conn.reset();
    next.obj.reset();
    next.pub = nullptr;
    next.arg = ostrel::Value();
    next.hasarg = false;
  });
  v->conn->ReleaseRef();
  Step(ostrel::Sprintf("%s:1", texts_.close));
  Update([](View& next) {
    next.sessionid.clear();
    next.conftext.clear();
    next.confshow.clear();
  });
}

}  // namespace sp::sputils
