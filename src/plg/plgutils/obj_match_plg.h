// "utils.obj.match": a table of (regular-expression pattern, data) rows from a file and from
// its configuration; a key gets the data of the first row whose pattern covers it whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/capability.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgutils {

// The rows of one build; lookups share it and a build replaces it whole.
struct MatchTable;

class ObjMatchPlg final : public plgbase::PlgBase,
                          public myproj::wrapper::IReloadConf,
                          public goutils::utils::IGetValue,
                          public plgbase::IStatusRequest {
 public:
  using PlgBase::PlgBase;

  // "row-sep", "file" and "srcText", then the 30-second re-read. Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Kinds 0 and 10: the data of the first row matching the key (first argument), empty
  // text when none; "非法参数" without a key, "非法的itype:%d" for other kinds.
  ostrel::Value GetValue(int kind, const ostrel::Args& args) override;
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;
  // Closes the base and removes the re-read.
  ostrel::Error Close() override;

  // The data of the first row matching the whole key; empty when none.
  std::string Match(std::string_view key) const;
  // Builds the table from the file when one is named and it can be read (the re-read).
  void ReloadFromFile();
  // Builds the table from the text unless it is the text of the last build.
  void BuildFromText(std::string_view text);
  std::size_t RowCount() const;

 private:
  std::string FileName() const;

  mutable ostrel::Mutex mu_;
  std::string filename_ PEX_GUARDED_BY(mu_);
  std::string row_sep_ PEX_GUARDED_BY(mu_) = " ";
  // Builds run one at a time; the text of the last one decides whether the next is needed.
  ostrel::Mutex build_mu_;
  std::string last_file_buf_ PEX_GUARDED_BY(build_mu_);
  ostrel::AtomicSnapshot<const MatchTable> table_;
};

ostrel::Result<ostrel::Value> CreateObjMatchPlgFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
