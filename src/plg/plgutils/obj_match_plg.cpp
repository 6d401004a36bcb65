// The match table plug-in.
#include "plg/plgutils/obj_match_plg.h"

#include <re2/re2.h>

#include <chrono>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/host_paths.h"
#include "ostrel/numconv.h"
#include "ostrel/time.h"
#include "plg/plgbase/sv_args.h"
#include "plg/plgutils/data_file.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;
using ostrel::Value;

struct MatchRow {
  std::string matchVal;
  // None when the pattern does not compile: the row then matches its own text only.
  std::unique_ptr<re2::RE2> regex;
  std::string data;

  bool Matches(std::string_view key) const {
    if (!regex) return key == matchVal;
    // The match anchored at the start is the leftmost one; it must end at the key's end.
    // A full-match anchor would let "a|ab" try "ab" too, which leftmost-first does not.
    re2::StringPiece found;
    return regex->Match(re2::StringPiece(key.data(), key.size()), 0, key.size(),
                        re2::RE2::ANCHOR_START, &found, 1) &&
           found.size() == key.size();
  }
};

struct MatchTable {
  std::vector<MatchRow> rows;
};

namespace {

constexpr auto kRereadInterval = std::chrono::seconds(30);

std::unique_ptr<re2::RE2> CompilePattern(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto regex =
      std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!regex->ok()) return nullptr;
  return regex;
}

std::shared_ptr<const MatchTable> ParseTable(std::string_view text, std::string_view sep) {
  auto table = std::make_shared<MatchTable>();
  table->rows.reserve(1024);
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with("# ")) continue;
    const std::size_t at = line.find(sep);
    MatchRow row;
    row.matchVal = std::string(line.substr(0, at));
    if (at != std::string_view::npos) row.data = std::string(line.substr(at + sep.size()));
    row.regex = CompilePattern(row.matchVal);
    table->rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace

ostrel::Error ObjMatchPlg::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  Messages().Ensure();
  {
    ostrel::MutexLock lock(mu_);
    row_sep_ = conf.StringByName("row-sep", " ");
    filename_ = conf.StringByPath("file", "");
  }
  ReloadFromFile();
  if (conf.Exists("srcText")) BuildFromText(conf.StringByName("srcText", ""));
  const std::string id = GetPlugID();
  std::weak_ptr<ObjMatchPlg> weak = std::static_pointer_cast<ObjMatchPlg>(shared_from_this());
  // A full command queue only delays the re-read until the next configuration.
  (void)ostrel::gotask::DefaultPatrolTask().AddTask(
      Value(id), kRereadInterval, [weak, id](const Value&, const ostrel::Args&) {
        // A refused post skips one re-read; the next comes 30 seconds later.
        (void)goutils::utils::DefaultWorkersExecutor().Post(Value(id), [weak] {
          if (auto self = weak.lock()) self->ReloadFromFile();
        });
      });
  return nullptr;
}

std::string ObjMatchPlg::FileName() const {
  ostrel::MutexLock lock(mu_);
  return filename_;
}

void ObjMatchPlg::ReloadFromFile() {
  const std::string file = FileName();
  if (file.empty()) return;
  ostrel::RegisterHostPath(file);
  auto [text, err] = ReadDataFile(file);
  if (err) return;  // an unreadable file keeps the table, without a message
  BuildFromText(text);
}

void ObjMatchPlg::BuildFromText(std::string_view text) {
  std::string sep;
  {
    ostrel::MutexLock lock(mu_);
    sep = row_sep_;
  }
  ostrel::MutexLock lock(build_mu_);
  if (text == last_file_buf_) return;
  table_.Store(ParseTable(text, sep));
  last_file_buf_ = std::string(text);
}

std::size_t ObjMatchPlg::RowCount() const {
  auto table = table_.Load();
  return table ? table->rows.size() : 0;
}

std::string ObjMatchPlg::Match(std::string_view key) const {
  auto table = table_.Load();
  if (!table) return {};
  for (const MatchRow& row : table->rows) {
    if (row.Matches(key)) return row.data;
  }
  return {};
}

Value ObjMatchPlg::GetValue(int kind, const ostrel::Args& args) {
  if (kind != 0 && kind != 10) {
    return Value(ostrel::NewError(ostrel::Sprintf("非法的itype:%d", kind)));
  }
  const std::string key = args.empty() ? std::string() : ostrel::GetStrValue(args.front(), "");
  if (key.empty()) return Value(ostrel::NewError("非法参数"));
  return Value(Match(key));
}

Value ObjMatchPlg::DoStatusRequestRequest(const ostrel::Args& args) {
  auto [request, err] = plgbase::NewSVArgs(false, args);
  const std::int64_t type = (!err && request) ? request->AsInt64("type", 0) : 0;
  switch (type) {
    case 1: {
      auto list = std::make_shared<SuperValue>(myproj::wrapper::NewSVArray());
      if (auto table = table_.Load()) {
        for (const MatchRow& row : table->rows) {
          list->AppendObject().SetKeyValue("match", row.matchVal).SetKeyValue("data", row.data);
        }
      }
      return Value(list);
    }
    case 95:
      ReloadFromFile();
      return Value(ostrel::Sprintf(R"({"code":0,"cnt":%d})", RowCount()));
    case 98:
      return Value(MsgList());
    case 99: {
      auto status = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
      status->SetKeyValue("now", ostrel::Time::Now());
      status->SetKeyValue("object-cnt", static_cast<std::int64_t>(RowCount()));
      return Value(status);
    }
    default: {
      std::string page;
      for (auto [href, caption] : {std::pair{"status?type=99", "status"},
                                   std::pair{"status?type=98&n=100&searchval=", "msglist"},
                                   std::pair{"status?type=95", "reload"},
                                   std::pair{"status?type=1&n=100&searchval=", "lst"}}) {
        page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>\n", href, caption);
      }
      return Value(std::move(page));
    }
  }
}

ostrel::Error ObjMatchPlg::Close() {
  (void)PlgBase::Close();                                                 // always succeeds
  (void)ostrel::gotask::DefaultPatrolTask().DelTask(Value(GetPlugID()));  // as in ReloadConf
  return nullptr;
}

ostrel::Result<Value> CreateObjMatchPlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<ObjMatchPlg>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
