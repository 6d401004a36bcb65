// The upload plug-in: configuration, the upload handler and its status page.
#include "plg/plgnet/http_upload.h"

#include <cerrno>
#include <optional>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/httpfs/dir.h"
#include "goutils/utils/files.h"
#include "goutils/utils/randstr.h"
#include "goutils/utils/strnum.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/files.h"
#include "ostrel/io.h"
#include "ostrel/numconv.h"
#include "ostrel/timeutil.h"
#include "ostrel/unicode.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgnet/console_access.h"
#include "plg/plgnet/dir_handler.h"
#include "plg/plgnet/upload_roots.h"
#include "plg/plgnet/upload_store.h"

namespace plg::plgnet {
namespace {

namespace gh = goutils::gohttp;
namespace phu = myproj::prjhttputils;
using myproj::wrapper::SuperValue;

// A key that counts only as a non-empty text.
bool NonEmptyText(const SuperValue& conf, std::string_view key, std::string& out) {
  auto v = conf.ValueByName(key);
  if (!v || !v->IsString()) return false;
  std::string text = v->String();
  if (text.empty()) return false;
  out = std::move(text);
  return true;
}

std::string BoolText(bool b) {
  return b ? "true" : "false";
}

std::string JoinValues(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  return out + "]";
}

// The route's body cap is the plug-in's own, whatever the server's default.
gh::RouteOptions UploadRouteOptions(std::int64_t max_body) {
  return {.max_body_bytes = static_cast<std::uint64_t>(max_body)};
}

// Stores the part at the cleaned name below the root; the bytes stored. A part spooled on the
// same file system is named in place at its first store, so a large upload is not copied.
// Whatever is stored carries the stranger's marks before it has a name.
ostrel::Result<std::int64_t> WritePart(const StoreDir& dir, const std::string& leaf,
                                       const FilePart& part, const PartReader& content,
                                       bool& adopted) {
  // A part spooled where no mark is kept (the system's temporary folder) is copied instead.
  if (content.Fd() >= 0 && !adopted && !goutils::httpfs::MarkStrangersFile(content.Fd(), leaf)) {
    auto [done, err] = dir.Adopt(leaf, content.Fd());
    if (err) return {0, err};
    adopted = done;
    if (done) return {part.size, nullptr};
  }
  return dir.Replace(leaf, [&](int fd) -> ostrel::Result<std::int64_t> {
    if (auto err = goutils::httpfs::MarkStrangersFile(fd, leaf)) return {0, err};
    return content.CopyTo(fd);
  });
}

}  // namespace

ostrel::Error NetHttpUploadPlg::CheckMarksAtLoad(const std::string& home) {
  const goutils::httpfs::MarksKept kept = goutils::httpfs::StrangersMarksKeptIn(home);
  const std::string folder = home.empty() ? std::string(".") : home;
  if (!kept.attr && !kept.sticky) {
    return ostrel::Errorf(
        "%s is on a file system that keeps neither mark of a file a stranger uploaded (the "
        "extended attribute %s, the sticky bit): give the plug-in a folder on a file system that "
        "keeps them (ext4, xfs, btrfs, tmpfs)",
        folder, goutils::httpfs::kStrangersAttr);
  }
  if (!kept.attr) {
    LogWarnMessage(
        "%s keeps no extended attribute %s: a file a stranger uploads there is marked by its "
        "sticky bit alone, which a chmod or a copy drops; a folder on ext4, xfs, btrfs or tmpfs "
        "keeps both marks",
        folder, goutils::httpfs::kStrangersAttr);
  }
  return nullptr;
}

NetHttpUploadPlg::~NetHttpUploadPlg() {
  DropUploadRoot(this);
}

bool NetHttpUploadPlg::RegisterUploadRoute(gh::GoHttpServeMux& mux, const std::string& pattern,
                                           const std::weak_ptr<NetHttpUploadPlg>& weak,
                                           std::int64_t max_body) {
  return mux.RegisterHandleFunc(
      pattern,
      [weak](gh::ResponseWriter& w, gh::Request& r) {
        if (auto plug = weak.lock()) {
          plug->UploadFile(w, r);
        } else {
          gh::NotFound(w, r);
        }
      },
      UploadRouteOptions(max_body));
}

NetHttpUploadPlg::Conf NetHttpUploadPlg::Snapshot() const {
  ostrel::MutexLock lock(mu_);
  return conf_;
}

void NetHttpUploadPlg::SetMemoryLimit(std::int64_t bytes) {
  ostrel::MutexLock lock(mu_);
  conf_.max_size = bytes;
}

ostrel::Error NetHttpUploadPlg::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  Messages().Ensure();
  auto self = std::static_pointer_cast<NetHttpUploadPlg>(shared_from_this());
  std::weak_ptr<NetHttpUploadPlg> weak = self;
  std::string view_msg;
  bool token_missing = false;
  ostrel::Error refused;
  {
    ostrel::MutexLock lock(mu_);
    Conf& c = conf_;
    c.jsonrespflag = static_cast<std::int8_t>(conf.AsInt64("json-respflag", 0));
    if (conf.Exists("http-allow-cross-access")) {
      c.allow_cross =
          goutils::utils::TryStrToBool(conf.StringByName("http-allow-cross-access", ""), false);
    }
    // The access rule and the body cap go back to their defaults when left out.
    std::string token;
    c.token_digest = NonEmptyText(conf, "auth-token", token) ? SecretDigest(token) : "";
    c.allow_anonymous = conf.AsInt64("allow-anonymous", 0) == 1;
    token_missing = c.token_digest.empty() && !c.allow_anonymous;
    const std::int64_t old_max_body = c.max_body;
    c.max_body = conf.AsInt64("max-body-size", kMaxSize);
    if (c.max_body <= 0) c.max_body = kMaxSize;

    std::string pattern;
    const bool pattern_changed = NonEmptyText(conf, "pattern", pattern) && pattern != c.pattern;
    const std::string old_pattern = c.pattern;
    if (pattern_changed) c.pattern = pattern;

    const std::string old_view = c.view_pattern;
    bool view_changed = false;
    auto apply = [&](std::string_view key, std::string& field) {
      std::string v;
      if (NonEmptyText(conf, key, v) && v != field) {
        field = std::move(v);
        view_changed = true;
      }
    };
    const std::string old_home = c.home;
    apply("root", c.home);
    apply("view-pattern", c.view_pattern);
    apply("view-listtype", c.view_listtype);
    std::string listfiles;
    if (NonEmptyText(conf, "view-listfiles", listfiles)) {
      const bool b = goutils::utils::TryStrToBool(listfiles, false);
      if (b != c.view_listfiles) {
        c.view_listfiles = b;
        view_changed = true;
      }
    }
    c.def_existsflag = conf.AsInt64("existsflag-def", 1);
    if (!c.folder || c.home != old_home) {
      c.folder = std::make_shared<ServedFolder>(c.home, [weak](const std::string& line) {
        if (auto plug = weak.lock()) plug->LogWarnMessage("%s", line);
      });
    }

    // Uploads and the view both use the root: a root that holds a host path serves nothing,
    // and one whose files could lose a stranger's mark to a chmod takes no uploads. A refused
    // root is looked at again by the next configuration, changed or not.
    auto mux = gh::DefaultHttpServeMux();
    const bool again = root_refused_;
    root_refused_ = false;
    if (!c.pattern.empty() || !c.view_pattern.empty()) refused = c.folder->CheckAtLoad();
    if (!refused && !c.pattern.empty()) refused = CheckMarksAtLoad(c.home);
    if (refused) {
      root_refused_ = true;
      if (mux && pattern_registered_) mux->UnRegisterHandleFunc(old_pattern);
      if (mux && view_registered_) mux->UnRegisterHandleFunc(old_view);
      pattern_registered_ = false;
      view_registered_ = false;
    } else {
      if (pattern_changed || (again && !c.pattern.empty())) {
        gh::CheckDefaultHttpServeMux();
        mux = gh::DefaultHttpServeMux();
        if (pattern_registered_ && !old_pattern.empty()) mux->UnRegisterHandleFunc(old_pattern);
        pattern_registered_ = RegisterUploadRoute(*mux, c.pattern, weak, c.max_body);
      } else if (pattern_registered_ && c.max_body != old_max_body) {
        // Registered by this plug-in, so the pattern is there to take the new cap.
        (void)mux->SetRouteOptions(c.pattern, UploadRouteOptions(c.max_body));
      }
      if (view_changed || again) {
        if (mux && view_registered_ && !old_view.empty()) mux->UnRegisterHandleFunc(old_view);
        view_registered_ = false;
        if (!c.view_pattern.empty()) {
          if (c.view_listtype.empty()) c.view_listtype = "html";
          view_msg =
              ostrel::Sprintf("pattern:[%s], path:[%s], listtype:%s, listfiles:%s", c.view_pattern,
                              c.home, c.view_listtype, BoolText(c.view_listfiles));
          gh::CheckDefaultHttpServeMux();
          mux = gh::DefaultHttpServeMux();
          view_registered_ = mux->RegisterHandler(
              c.view_pattern, NewDirHandler(
                                  c.view_pattern, c.home, c.view_listtype, c.view_listfiles,
                                  [weak] {
                                    auto plug = weak.lock();
                                    return plug && plug->Snapshot().allow_cross;
                                  },
                                  ServedFiles::kUploaded));
        }
      }
    }
    // While it takes uploads, what its root holds may be a stranger's.
    if (pattern_registered_) {
      SetUploadRoot(this, c.home);
    } else {
      DropUploadRoot(this);
    }
  }
  if (!view_msg.empty()) LogInfoMessage("%s", view_msg);
  if (token_missing) {
    LogWarnMessage("%s",
                   "no \"auth-token\" set: every upload is refused (\"allow-anonymous\":1 "
                   "admits anyone)");
  }
  return refused;
}

ostrel::Result<ostrel::Value> NetHttpUploadPlg::OnObjectNotify(const ostrel::Value&, int kind,
                                                               const ostrel::Value& arg) {
  if (kind == 1) {
    Release();
    return {ostrel::Value(), nullptr};
  }
  if (kind != 2) return {ostrel::Value(), nullptr};
  auto conf = arg.As<SuperValue>();
  if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
  return {ostrel::Value(), ReloadConf(*conf)};
}

void NetHttpUploadPlg::Release() {
  {
    ostrel::MutexLock lock(mu_);
    if (auto mux = gh::DefaultHttpServeMux()) {
      if (pattern_registered_) mux->UnRegisterHandleFunc(conf_.pattern);
      if (view_registered_) mux->UnRegisterHandleFunc(conf_.view_pattern);
    }
    pattern_registered_ = false;
    view_registered_ = false;
    DropUploadRoot(this);
  }
  PlgBase::Release();
}

ostrel::Error NetHttpUploadPlg::Close() {
  Release();
  return PlgBase::Close();
}

bool NetHttpUploadPlg::Admit(const Conf& conf, gh::ResponseWriter& w, const gh::Request& r) {
  if (conf.allow_anonymous) return true;
  const std::string auth = r.header.Get("Authorization");
  std::string_view given;
  if (auth.size() > 7 && ostrel::EqualFold(std::string_view(auth).substr(0, 7), "Bearer ")) {
    given = std::string_view(auth).substr(7);
  }
  if (!given.empty() && SameDigest(SecretDigest(given), conf.token_digest)) return true;
  w.Header().Set("WWW-Authenticate", "Bearer realm=\"upload\"");
  Fail(conf, w, "unauthorized", 401);
  return false;
}

void NetHttpUploadPlg::Fail(const Conf& conf, gh::ResponseWriter& w, std::string_view msg,
                            int status) {
  if (conf.jsonrespflag == 1) {
    if (status != 503) w.WriteHeader(status);
    phu::ResponseJSONValues(&w, "code", -1, "msg", std::string(msg));
    return;
  }
  gh::Error(w, msg, status);
}

void NetHttpUploadPlg::Refuse(const Conf& conf, gh::ResponseWriter& w, const std::string& name) {
  const std::string text = ostrel::Sprintf(
      "refused %q: the name of one of the host's files, of a copy of one or of a link to one, "
      "which no file server serves",
      name);
  LogInfoMessage("%s", text);
  Fail(conf, w, text, 403);
}

void NetHttpUploadPlg::UploadFile(gh::ResponseWriter& w, gh::Request& r) {
  const Conf conf = Snapshot();
  if (conf.allow_cross) phu::AllowCrossAccessSet(&w);
  if (!Admit(conf, w, r)) return;
  const std::string top = conf.home.empty() ? std::string(".") : conf.home;
  // A root that came to hold one of the host's paths after the load takes nothing.
  if (!conf.folder || !conf.folder->Admit()) {
    return Fail(conf, w, "存储文件异常:" + ostrel::PathError("open", top, EACCES)->Error());
  }
  if (r.content_length > conf.max_body) {
    return Fail(conf, w, "解析MultiPartForm出现异常:" + ErrMultipartBodyTooLarge()->Error());
  }
  const gh::Values query = r.url.Query();
  auto first = [&](std::string_view key) -> const std::string* {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  // A name given in the address is judged before the body is read.
  if (const std::string* q = first("filename"); q != nullptr && !q->empty()) {
    const std::string clean = CleanUploadName(*q);
    if (IsHostsName(clean)) return Refuse(conf, w, clean);
  }
  MultipartForm form;
  {
    auto [boundary, berr] = MultipartBoundary(r.header.Get("Content-Type"));
    if (berr) return Fail(conf, w, "解析MultiPartForm出现异常:" + berr->Error());
    MultipartLimits limits;
    limits.max_memory = conf.max_size;
    limits.max_body_bytes = conf.max_body;
    // Large parts spool to unnamed files of the root, on the file system they are stored on;
    // a root not made yet leaves them to the system's temporary folder.
    limits.spool_dir = top;
    // Only the part stored below is kept.
    limits.file_fields = {"upfile", "file"};
    limits.peer = goutils::dnet::PeerAddress::Of(r.remote_addr);
    // Parts and values kept in memory yield as a body does: a stalled form holds the budget.
    limits.yield = gh::BodyCut(r);
    limits.activity = gh::BodyActivity(r);
    if (!r.body) r.body = std::make_shared<ostrel::StringReader>("");
    auto parsed = ParseMultipartForm(*r.body, boundary, limits);
    if (parsed.err) return Fail(conf, w, "解析MultiPartForm出现异常:" + parsed.err->Error());
    form = std::move(parsed.value);
  }
  const FilePart* part = form.File("upfile");
  if (part == nullptr) part = form.File("file");
  if (part == nullptr) return Fail(conf, w, ostrel::Sprintf("没有指定上传文件(%s)参数", "upfile"));
  const PartReader content = part->Open();

  const std::vector<std::string> form_names = form.Values("filename");
  std::string name;
  if (const std::string* q = first("filename"); q != nullptr && !q->empty()) {
    name = *q;
  } else if (!form_names.empty()) {
    name = form_names.front().empty() ? goutils::utils::RandHexString(24) + ".tmp"
                                      : form_names.front();
  } else {
    name = part->filename;
  }
  std::string reported = CleanUploadName(name);
  std::string stored = JoinRoot(conf.home, reported);
  // Both names are judged before either is written: nothing is stored under a name that no
  // file server would serve and no upload could replace.
  const std::string copyfile = form.Values("copyfile").empty() ? "" : form.Values("copyfile")[0];
  const std::string copy_clean =
      copyfile.empty() ? "" : CleanUploadName(plgbase::ReplacePlaceholderForFileName(copyfile));
  for (const std::string& judged : {reported, copy_clean}) {
    if (!judged.empty() && StoreDir::Judge(conf.home, judged)) return Refuse(conf, w, judged);
  }
  std::string leaf;
  auto [dir, derr] = StoreDir::Open(conf.home, reported, leaf);
  if (derr == ErrHostsName()) return Refuse(conf, w, reported);
  if (derr) return Fail(conf, w, "存储文件异常:" + derr->Error());
  std::optional<StoreDir> copy_dir;
  std::string copy_leaf;
  if (!copy_clean.empty()) {
    auto [opened, cerr] = StoreDir::Open(conf.home, copy_clean, copy_leaf);
    if (cerr == ErrHostsName()) return Refuse(conf, w, copy_clean);
    if (!cerr) copy_dir.emplace(std::move(opened));  // other failures leave the copy out
  }

  std::int64_t policy = 0;
  if (dir.Exists(leaf)) {
    const std::string* q = first("existsflag");
    policy = q != nullptr ? ostrel::StrToIntDef(*q, 0) : conf.def_existsflag;
    if (policy == 2) {
      const std::string suffix =
          "_" + ostrel::Time::Now().Format("060102150405") + "_" + goutils::utils::RandKeyString(4);
      const std::string moved = goutils::utils::FileNameAddfix(leaf, "", suffix);
      if (auto err = dir.Rename(leaf, moved)) {
        return Fail(conf, w, "文件已经存在, 重命名之前文件异常:" + err->Error());
      }
      LogInfoMessage("重命名文件, 新文件：%s", goutils::utils::FileNameAddfix(stored, "", suffix));
    } else if (policy == 0) {
      // A link leading nowhere takes its name as any entry does.
      const StoreDir& folder = dir;
      stored = goutils::utils::NewFileNameIfExistsThenIncSN(stored, [&](const std::string& path) {
        return folder.Exists(std::string(ostrel::PathBase(path)));
      });
      leaf = ostrel::PathBase(stored);
      const std::size_t slash = reported.rfind('/');
      reported = (slash == std::string::npos ? "" : reported.substr(0, slash + 1)) + leaf;
    }
  }
  bool adopted = false;
  auto [size, werr] = WritePart(dir, leaf, *part, content, adopted);
  if (werr) return Fail(conf, w, "存储文件异常:" + werr->Error());

  if (copy_dir) {
    copy_dir->Remove(copy_leaf);
    (void)WritePart(*copy_dir, copy_leaf, *part, content, adopted);  // failures not reported
  }
  LogInfoMessage("存储文件:%s,  文件大小:%d, existsflag:%d, filenames:%s", stored, size, policy,
                 JoinValues(form_names));
  phu::ResponseJSONValues(&w, "filename", reported, "filesize", size, "fullname", stored,
                          "existsflag", policy, "code", 0);
}

HookResult NetHttpUploadPlg::OnHttpStatus(PlgHttpRec& rec) {
  const std::int64_t type = rec.QryAsInt("type", 0);
  const bool json = rec.QryAsInt("json", 0) == 1;
  if (type == 99) {
    const Conf c = Snapshot();
    SuperValue s = myproj::wrapper::NewSVObject();
    s.SetKeyValue("existsflag-def", c.def_existsflag);
    s.SetKeyValue("home", c.home);
    s.SetKeyValue("pattern", c.pattern);
    s.SetKeyValue("http-allow-cross-access", c.allow_cross);
    s.SetKeyValue("jsonrespflag", static_cast<std::int64_t>(c.jsonrespflag));
    s.SetKeyValue("now", ostrel::NowString());
    if (json) {
      phu::ResponseAsJSON(rec.RespW, s, true);
    } else {
      phu::JSON2TableRec(rec.RespW, "", s.AsJSONString(false));
    }
  } else if (type == 98) {
    if (auto list = MsgList()) {
      rec.ResponseSyncListNEx(*list);
    } else {
      rec.ResponseText("");
    }
  } else if (type == 1) {
    if (json) {
      phu::ResponseAsJSONBuf(rec.RespW, "[]");
    } else {
      phu::JSON2Table(rec.RespW, "", "[]");
    }
  } else {
    ostrel::BytesBuilder b;
    phu::AppendIndexBody(b, "status?type=99", "status");
    phu::AppendIndexBody(b, "status?type=98&n=100&searchval=", "msglist");
    (void)phu::ResponseBodyHtml(rec.RespW, b.String());  // a lost reply is the peer's loss
  }
  return {};
}

ostrel::Result<ostrel::Value> CreateHttpFileUploadFunc(const ostrel::Args&) {
  return {ostrel::Value(std::make_shared<NetHttpUploadPlg>()), nullptr};
}

}  // namespace plg::plgnet
