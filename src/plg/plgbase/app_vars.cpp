// The build time stamp, the application variables and the file-name placeholders.
#include "plg/plgbase/app_vars.h"

#include <array>
#include <cstdio>

#include "goutils/utils/factory_vars.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/files.h"
#include "ostrel/mutex.h"
#include "ostrel/numconv.h"
#include "ostrel/program_args.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace plg::plgbase {
namespace {

// "yyyyMMddHHmmss" of the compiler's __DATE__ ("Mmm dd yyyy") and __TIME__ ("hh:mm:ss").
std::string CompiledStamp() {
#ifdef PEX_BUILD_TIME
  return PEX_BUILD_TIME;
#else
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string_view date = __DATE__;
  const std::string_view time = __TIME__;
  int month = 0;
  while (month < 12 && date.substr(0, 3) != kMonths[static_cast<std::size_t>(month)])
    month++;
  char day[3] = {date[4] == ' ' ? '0' : date[4], date[5], 0};
  char out[15];
  std::snprintf(out, sizeof out, "%.4s%02d%s%.2s%.2s%.2s", date.data() + 7, month + 1, day,
                time.data(), time.data() + 3, time.data() + 6);
  return out;
#endif
}

ostrel::Mutex build_time_mu;
std::string& BuildTimeText() PEX_REQUIRES(build_time_mu) {
  static std::string text = CompiledStamp();
  return text;
}

std::string AppName() {
  const auto& args = ostrel::ProgramArgs();
  return ostrel::PathBase(args.empty() ? std::string_view() : std::string_view(args.front()));
}

std::string FactoryVarText(std::string_view name) {
  auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(name));
  return found ? ostrel::GetStrValue(value, "") : std::string();
}

void ReplaceEach(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string BuildTime() {
  ostrel::MutexLock lock(build_time_mu);
  return BuildTimeText();
}

void SetBuildTime(std::string stamp) {
  ostrel::MutexLock lock(build_time_mu);
  BuildTimeText() = std::move(stamp);
}

void RegisterAppVars() {
  const std::string root = ostrel::GetExecuteFileDirectory();
  goutils::utils::RegisterFactoryVar("approot", root);
  goutils::utils::RegisterFactoryVar("cwd", root);
  goutils::utils::RegisterFactoryVar("appname", AppName());
  goutils::utils::RegisterFactoryVar("buildtime", BuildTime());
}

std::string ReplacePlaceholderForFileName(std::string_view text) {
  std::string out(text);
  const std::string configfile = FactoryVarText("startup.config-file");
  const std::string cmdaddr = FactoryVarText("startup.cmd-addr");
  ReplaceEach(out, "$appuuid$", "");
  ReplaceEach(out, "$approot$", ostrel::GetExecuteFileDirectory());
  ReplaceEach(out, "$appname$", AppName());
  ReplaceEach(out, "$configfile$", configfile);
  ReplaceEach(out, "$cmd-addr$", cmdaddr);
  ReplaceEach(out, "$buildtime$", BuildTime());
  return goutils::utils::ParseTimeFmt(out, ostrel::Time::Now());
}

}  // namespace plg::plgbase
