// PlgHttpRec and the replies made of a hook's result.
#include "plg/plgnet/http_hooks.h"

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjHttpUtils/replies.h"

namespace plg::plgnet {

PlgHttpRec::PlgHttpRec(goutils::gohttp::ResponseWriter* w, goutils::gohttp::Request* r)
    : HttpRec(w, r) {
  EncodeJSONEscape = true;
}

void PlgHttpRec::Close() {
  if (DAO) {
    (void)DAO->Close();  // the request is done; nobody takes the error
    DAO.reset();
  }
  Req.reset();
  Resp.Clear();
}

void WriteHookResult(PlgHttpRec& rec, const HookResult& result) {
  if (result.err) {
    rec.ResponseJSONValues("code", -1, "errcode", result.code, "msg", ostrel::ErrText(result.err));
    return;
  }
  if (auto doc = result.value.As<myproj::wrapper::SuperValue>()) {
    myproj::prjhttputils::ResponseJSON2(rec.RespW, *doc);
  }
}

}  // namespace plg::plgnet
