// The file handler's entry and name resolution with canonical-path redirects; folders go to
// the listings.
#include "goutils/httpfs/file_handler.h"

#include "goutils/gohttp/http.h"
#include "goutils/gohttp/url.h"
#include "goutils/httpfs/dir_list.h"
#include "ostrel/files.h"
#include "ostrel/io.h"

namespace goutils::httpfs {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

void LocalRedirect(ResponseWriter& w, Request& r, std::string target) {
  if (!r.url.RawQuery.empty()) target += "?" + r.url.RawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

void ToHTTPError(ResponseWriter& w, const ostrel::Error& err) {
  int e = ostrel::ErrnoOf(err);
  if (e == ENOENT || e == ENOTDIR) return gohttp::Error(w, "404 page not found", 404);
  if (e == EACCES || e == EPERM || e == ELOOP) return gohttp::Error(w, "403 Forbidden", 403);
  gohttp::Error(w, "500 Internal Server Error", 500);
}

// false when the request's If-Modified-Since says the directory did not change.
bool DirModifiedSince(Request& r, const ostrel::Time& mod) {
  if (r.method != "GET" && r.method != "HEAD") return true;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroModTime(mod)) return true;
  auto [t, err] = gohttp::ParseHTTPTime(ims);
  if (err) return true;
  return !mod.Before(t.Add(ostrel::kSecond));
}

void ServeName(FileHandler& h, ResponseWriter& w, Request& r, const std::string& name) {
  const std::string& url = r.url.Path;
  if (url.ends_with(kIndexPage)) return LocalRedirect(w, r, "./");
  if (!h.Root) return gohttp::Error(w, "404 fs page not found", 404);
  auto [f, err] = h.Root->Open(name);
  if (err) return ToHTTPError(w, err);
  auto [info, serr] = f->Stat();
  if (serr) return ToHTTPError(w, serr);
  if (info.is_dir && !url.ends_with("/")) {
    return LocalRedirect(w, r, ostrel::PathBase(url) + "/");
  }
  if (!info.is_dir && url.ends_with("/")) return LocalRedirect(w, r, "../" + ostrel::PathBase(url));
  std::string served = name;
  if (info.is_dir) {
    std::string index = name;
    while (index.ends_with("/"))
      index.pop_back();
    index += kIndexPage;
    if (auto [ff, ferr] = h.Root->Open(index); !ferr) {
      if (auto [ii, ierr] = ff->Stat(); !ierr) {
        f = std::move(ff);
        info = ii;
        served = index;
      }
    }
  }
  if (info.is_dir) {
    if (!DirModifiedSince(r, info.mod_time)) {
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      if (!w.Header().Get("Etag").empty()) w.Header().Del("Last-Modified");
      w.WriteHeader(304);
      return;
    }
    if (!h.ListFiles) return gohttp::Error(w, "404 not found", 404);
    return WriteDirList(w, name, *f, h.listtype != 0, kListNameBytes, h.Root->Hidden(*f));
  }
  // A stranger's file runs no script wherever it is served from, whichever mark it kept.
  if (info.marks.Any()) SandboxReply(w);
  if (info.marks.Any() && !info.marks.Both() && h.OnOneMark) h.OnOneMark(served, info);
  ServeContent(w, r, info.name, info.mod_time, info.size, *f);
}

}  // namespace

void FileHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  if (Sandboxed) SandboxReply(w);
  if (!r.url.Path.starts_with("/")) r.url.Path.insert(0, "/");
  if (OnAcceptRequest && !OnAcceptRequest(w, r)) return;
  // Names from outside may not climb or carry NUL, whatever the cleaning would make of them.
  if (r.url.Path.find('\0') != std::string::npos || gohttp::ContainsDotDot(r.url.Path)) {
    return gohttp::Error(w, "invalid URL path", 400);
  }
  ServeName(*this, w, r, gohttp::CleanPath(r.url.Path));
}

void SandboxReply(ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy", "sandbox");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

std::shared_ptr<FileHandler> FileServer(std::shared_ptr<Dir> root, std::int64_t listtype,
                                        AcceptRequestFunc accept) {
  auto h = std::make_shared<FileHandler>();
  h->Root = std::move(root);
  h->listtype = listtype;
  h->OnAcceptRequest = std::move(accept);
  return h;
}

}  // namespace goutils::httpfs
