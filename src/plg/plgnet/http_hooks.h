// The per-request record handed to plug-ins' HTTP hooks, PlgHttpRec, and the hook
// interfaces the console calls: status, do, index and reload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "MyProj/PrjHttpUtils/httprec.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace myproj::prjdbutils {
class DAOHelper;
}  // namespace myproj::prjdbutils

namespace plg::plgnet {

class PlgHttpRec : public myproj::prjhttputils::HttpRec {
 public:
  // NewPlgHttpRec: JSON replies escape non-ASCII characters.
  PlgHttpRec(goutils::gohttp::ResponseWriter* w, goutils::gohttp::Request* r);
  // Closes the attached record helper and drops the request and response documents.
  void Close();

  // "/plug/<id>" pages: the path after the id ("/status/x"), and the action as written.
  std::string PlugPath;
  std::string UriAction;
  // Nothing in the system sets or calls it; distinct from HttpRec::BeforeResponse.
  std::function<bool()> BeforeResponse;
  // A record helper a hook may attach; closed by Close.
  std::shared_ptr<myproj::prjdbutils::DAOHelper> DAO;
};

inline std::shared_ptr<PlgHttpRec> NewPlgHttpRec(goutils::gohttp::ResponseWriter* w,
                                                 goutils::gohttp::Request* r) {
  return std::make_shared<PlgHttpRec>(w, r);
}

// What a hook returns: a value (a document is written as the reply), an error code and an
// error (written as {"code":-1,"errcode":...,"msg":...}).
struct [[nodiscard]] HookResult {
  ostrel::Value value;
  std::int64_t code = 0;
  ostrel::Error err;
};

class IHttpStatus {
 public:
  virtual ~IHttpStatus() = default;
  virtual HookResult OnHttpStatus(PlgHttpRec& rec) = 0;
};
class IHttpDo {
 public:
  virtual ~IHttpDo() = default;
  virtual HookResult OnHttpDo(PlgHttpRec& rec) = 0;
};
class IHttpIndex {
 public:
  virtual ~IHttpIndex() = default;
  virtual HookResult OnHttpIndex(PlgHttpRec& rec) = 0;
};
class IHttpReload {
 public:
  virtual ~IHttpReload() = default;
  virtual HookResult OnHttpReload(PlgHttpRec& rec) = 0;
};

// Writes a hook's result: an error as the hook error reply, a document as compact JSON
// (non-ASCII escaped); anything else writes nothing (the hook answered itself).
void WriteHookResult(PlgHttpRec& rec, const HookResult& result);

}  // namespace plg::plgnet
