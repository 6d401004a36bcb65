// PlgBaseLoader: loads a set of declarations from one JSON text with process variables put
// in, only where a declaration changed or its plug-in is missing, and closes what it loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/concurrent_map.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace plg::plgbase {

// Takes each error a load reports; may be empty.
using LoaderOnError = std::function<void(const ostrel::Error&)>;

// Replaces "$$name$$" by the escaped text of the process variable (escaped once more for
// each JSON text held in a string around it, DeclTextMap::TextLevel) and
// "\"$$name.object$$\"" by its raw text, rescanning replaced text. Names without a variable
// stay, and so do the placeholders in SQL fields (DeclTextMap), which the plug-in puts in by
// the SQL variable rule. An error when the replacements or the text outgrow their bounds (a
// variable leading back to itself).
ostrel::Result<std::string> ExpandLoaderPlaceholders(std::string_view text);

class PlgBaseLoader {
 public:
  struct Counts {
    std::int64_t seen = 0;    // declarations with an id and a type
    std::int64_t loaded = 0;  // of them, loaded because they changed
    std::int64_t closed = 0;  // ids closed by the batch's end (ReloadAll)
  };

  PlgBaseLoader() = default;
  PlgBaseLoader(const PlgBaseLoader&) = delete;
  PlgBaseLoader& operator=(const PlgBaseLoader&) = delete;

  // Parses the text and loads it (Reload); "非法的插件配置格式 %s, \n%s" on a parse error.
  Counts ReloadJSONStr(std::string_view text, const LoaderOnError& onError);
  // The declarations of an array, of an object's "list" (array or object), or the object
  // itself; a declaration whose "__plug_disable" is 1 is skipped.
  Counts Reload(const myproj::wrapper::SuperValue& doc, const LoaderOnError& onError);
  // A batch: ids seen before but not declared now are closed, newest first.
  Counts ReloadAll(const myproj::wrapper::SuperValue& doc, const LoaderOnError& onError);
  void BeginUpdate();
  // Ends a batch; the outermost end closes the ids not seen in it and returns how many.
  std::int64_t EndUpdate();
  // Closes every id, newest first.
  ostrel::Error Close();
  void CloseAll() { (void)Close(); }  // Close always succeeds
  // Closes an id this loader loaded and forgets it; false for an unknown id.
  bool LoadPlugCloseConf(std::string_view id);
  // Loads {"id", "type", "conf"} with conf the JSON object of the key/value pairs.
  ostrel::Result<ostrel::ObjectRef> CheckLoadPlugin(std::string_view id, std::string_view type,
                                                    const ostrel::Args& pairs);
  // Loads {"id", "type", "conf"} with the JSON text `conf` ("{}" when empty); the plug-in
  // registered under the id afterwards, or the last error reported.
  ostrel::Result<ostrel::ObjectRef> CheckLoadPluginConfig(std::string_view id,
                                                          std::string_view type,
                                                          std::string_view conf);
  // "[" + the expanded declaration texts, oldest first, joined by ",\n" + "]".
  std::string DumpPlugsConfig() const;

 private:
  // What the loader keeps of one id; a load of the id holds its lock.
  struct PlugItem {
    std::string id;
    std::uint64_t createidx = 0;
    ostrel::Mutex mu;
    bool removed PEX_GUARDED_BY(mu) = false;
    std::int8_t loadflag PEX_GUARDED_BY(mu) = 0;
    std::string confstr PEX_GUARDED_BY(mu);
    std::int8_t changedlst PEX_GUARDED_BY(mu) = 1;
    ostrel::Time uptime PEX_GUARDED_BY(mu);
  };
  using ItemRef = std::shared_ptr<PlugItem>;

  // One declaration's text: expanded, parsed, compared and loaded when it changed.
  void LoadOne(const std::string& text, const LoaderOnError& onError, Counts& counts);
  // Closes (all, or those not marked in the batch) newest first; the number closed.
  std::int64_t CloseSweep(bool all);
  std::vector<ItemRef> ItemsByCreateIdx() const;

  std::atomic<std::uint64_t> createidx_{0};
  std::atomic<std::int32_t> updateflag_{0};
  ostrel::ConcurrentMap<std::string, ItemRef> lstPlg_;
};

std::unique_ptr<PlgBaseLoader> NewPlgLoader();

}  // namespace plg::plgbase
