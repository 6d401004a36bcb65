// The declaration loader: placeholder expansion, change detection per id, batches and the
// close sweeps.
#include "plg/plgbase/loader.h"

#include <algorithm>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/factory_vars.h"
#include "ostrel/format.h"
#include "ostrel/gojson/json_builder.h"
#include "ostrel/mask.h"
#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "plg/plgbase/decl_text_map.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase {

using myproj::wrapper::SuperValue;
using ostrel::Error;
using ostrel::Value;

namespace {

// Bounds of one declaration's expansion: replacements made and the size of the text.
constexpr int kMaxLoaderReplacements = 1024;
constexpr std::size_t kMaxLoaderTextSize = 1 << 20;
constexpr std::string_view kObjectSuffix = ".object";

// Hands a report to onError with its secrets masked: the texts quote declarations, and
// parser errors quote parts of them.
template <class... A>
void Report(const LoaderOnError& onError, std::string_view format, const A&... args) {
  if (onError) onError(ostrel::NewError(ostrel::MaskSecrets(ostrel::Sprintf(format, args...))));
}

}  // namespace

ostrel::Result<std::string> ExpandLoaderPlaceholders(std::string_view text) {
  std::string e(text);
  int skip = 0;
  int replaced = 0;
  for (;;) {
    // Found again after every replacement: an object form may bring SQL fields of its own.
    const DeclTextMap sql(e);
    const std::optional<PlaceholderAt> at = NthPlaceholderOutsideSql(e, sql, skip);
    if (!at) return {std::move(e), nullptr};
    const std::string& name_text = at->name;
    const bool raw = name_text.size() > kObjectSuffix.size() && name_text.ends_with(kObjectSuffix);
    const std::string name =
        raw ? name_text.substr(0, name_text.size() - kObjectSuffix.size()) : name_text;
    auto [found, value] = goutils::utils::InvokeFactoryVarFunc(Value(name));
    if (!found) {
      skip++;
      continue;
    }
    const std::string value_text = ostrel::GetStrValue(value, "");
    // The plain form stays one string value also inside a template held as a string.
    std::string next =
        raw ? ReplaceOutsideSql(e, sql, "\"$$" + name_text + "$$\"",
                                [&](std::size_t) { return value_text; })
            : ReplaceOutsideSql(e, sql, "$$" + name_text + "$$", [&](std::size_t pos) {
                return EscapeJsonLevels(value_text, sql.TextLevel(pos));
              });
    if (next == e) {
      skip++;
      continue;
    }
    if (++replaced > kMaxLoaderReplacements || next.size() > kMaxLoaderTextSize) {
      return {"", ostrel::Errorf("占位符[%s]展开超出限制(%d次替换, %d字节)", name,
                                 kMaxLoaderReplacements, static_cast<int>(kMaxLoaderTextSize))};
    }
    e = std::move(next);
  }
}

PlgBaseLoader::Counts PlgBaseLoader::ReloadJSONStr(std::string_view text,
                                                   const LoaderOnError& onError) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(text);
  if (err || !doc) {
    Report(onError, "非法的插件配置格式 %s, \n%s", text, ostrel::ErrText(err));
    return {};
  }
  return Reload(*doc, onError);
}

PlgBaseLoader::Counts PlgBaseLoader::Reload(const SuperValue& doc, const LoaderOnError& onError) {
  Counts counts;
  auto load_declared = [&](std::string_view, SuperValue& decl) {
    if (decl.Int8ByName("__plug_disable", -1) != 1) {
      LoadOne(decl.AsJSONString(false), onError, counts);
    }
    return true;
  };
  if (doc.IsArray()) {
    doc.Range(load_declared);
  } else if (doc.IsObject()) {
    if (auto list = doc.ValueByName("list")) {
      if (list->IsArray() || list->IsObject()) list->Range(load_declared);
    } else {
      SuperValue self = doc;
      load_declared("", self);
    }
  }
  return counts;
}

void PlgBaseLoader::LoadOne(const std::string& text, const LoaderOnError& onError, Counts& counts) {
  auto [e, expand_err] = ExpandLoaderPlaceholders(text);
  if (expand_err) {
    Report(onError, "解析插件异常:%s\r\n%s", expand_err->Error(), text);
    return;
  }
  // An own document, freed with its last handle: a plug-in may keep its configuration.
  auto [decl, parse_err] = myproj::wrapper::NewSVFromBuf(e);
  if (parse_err || !decl) {
    Report(onError, "解析插件异常:%s\r\n%s", ostrel::ErrText(parse_err), e);
    return;
  }
  const std::string id = decl->StringByName("id", "");
  const std::string type = decl->StringByName("type", "");
  if (id.empty() || type.empty()) return;

  for (;;) {
    ItemRef item = lstPlg_.LoadOrStoreFunc(id, [&] {
      auto created = std::make_shared<PlugItem>();
      created->id = id;
      created->createidx = ++createidx_;
      return created;
    });
    ostrel::MutexLock lock(item->mu);
    if (item->removed) continue;  // closed meanwhile: a new record
    const bool changed = e != item->confstr || (type != "NONE" && !FindPluginByID(id));
    if (changed) {
      item->changedlst = decl->Int8ByName("changedlst", 1);
      PlugLoadResult res = PlgCheckReloadFromJSON(*decl);
      if (res.err) {
        Report(onError, "加载插件异常:%s\r\n%s", res.err->Error(), e);
      }
      item->confstr = e;
      item->uptime = ostrel::Time::Now();
      counts.loaded++;
    }
    if (updateflag_.load() == 1) item->loadflag = 1;
    counts.seen++;
    return;
  }
}

PlgBaseLoader::Counts PlgBaseLoader::ReloadAll(const SuperValue& doc,
                                               const LoaderOnError& onError) {
  BeginUpdate();
  Counts counts;
  try {
    counts = Reload(doc, onError);
  } catch (...) {
    (void)EndUpdate();  // the batch still ends; the exception goes on
    throw;
  }
  counts.closed = EndUpdate();
  return counts;
}

void PlgBaseLoader::BeginUpdate() {
  updateflag_.fetch_add(1);
}

std::int64_t PlgBaseLoader::EndUpdate() {
  if (updateflag_.fetch_sub(1) - 1 != 0) return 0;
  return CloseSweep(false);
}

Error PlgBaseLoader::Close() {
  (void)CloseSweep(true);  // the count is of no use here
  return nullptr;
}

std::vector<PlgBaseLoader::ItemRef> PlgBaseLoader::ItemsByCreateIdx() const {
  std::vector<ItemRef> items = lstPlg_.List();
  std::sort(items.begin(), items.end(),
            [](const ItemRef& a, const ItemRef& b) { return a->createidx < b->createidx; });
  return items;
}

std::int64_t PlgBaseLoader::CloseSweep(bool all) {
  std::vector<ItemRef> items = ItemsByCreateIdx();
  std::int64_t closed = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    PlugItem& item = **it;
    ostrel::MutexLock lock(item.mu);
    if (item.removed) continue;
    if (all || item.loadflag == 0) {
      item.removed = true;
      lstPlg_.Remove(item.id);
      PlgLoadCloseConfEx(item.id, item.changedlst);
      closed++;
    } else {
      item.loadflag = 0;
    }
  }
  return closed;
}

bool PlgBaseLoader::LoadPlugCloseConf(std::string_view id) {
  auto [item, ok] = lstPlg_.Load(std::string(id));
  if (!ok) return false;
  ostrel::MutexLock lock(item->mu);
  if (item->removed) return false;
  item->removed = true;
  lstPlg_.Remove(item->id);
  PlgLoadCloseConfEx(item->id, item->changedlst);
  return true;
}

ostrel::Result<ostrel::ObjectRef> PlgBaseLoader::CheckLoadPlugin(std::string_view id,
                                                                 std::string_view type,
                                                                 const ostrel::Args& pairs) {
  ostrel::gojson::JSONBuilder b;
  b.ObjectBegin().AddValues(pairs).ObjectEnd();
  return CheckLoadPluginConfig(id, type, b.String());
}

ostrel::Result<ostrel::ObjectRef> PlgBaseLoader::CheckLoadPluginConfig(std::string_view id,
                                                                       std::string_view type,
                                                                       std::string_view conf) {
  // Id and type are written as JSON texts, so no id or type can change the declaration.
  const std::string text = ostrel::Sprintf(
      "{ \"id\": %s,   \"type\": %s, \"conf\": %s}", ostrel::gojson::ToJSONValString(Value(id)),
      ostrel::gojson::ToJSONValString(Value(type)), conf.empty() ? std::string_view("{}") : conf);
  Error last;
  (void)ReloadJSONStr(text, [&](const Error& err) { last = err; });  // the errors tell
  if (last) return {nullptr, last};
  return {FindPluginByID(id), nullptr};
}

std::string PlgBaseLoader::DumpPlugsConfig() const {
  std::string out = "[";
  bool first = true;
  for (const ItemRef& item : ItemsByCreateIdx()) {
    ostrel::MutexLock lock(item->mu);
    if (!first) out += ",\n";
    out += item->confstr;
    first = false;
  }
  out += "]";
  return out;
}

std::unique_ptr<PlgBaseLoader> NewPlgLoader() {
  return std::make_unique<PlgBaseLoader>();
}

}  // namespace plg::plgbase
