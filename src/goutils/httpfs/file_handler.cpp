// The file handler's entry, name resolution with canonical-path redirects, and the HTML
// and JSON directory listings.
#include "goutils/httpfs/file_handler.h"

#include <algorithm>

#include "goutils/gohttp/http.h"
#include "goutils/gohttp/url.h"
#include "goutils/utils/logger.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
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

// The HTML escape, then what a JSON string may not hold raw.
std::string JsonNameEscape(std::string_view s) {
  std::string out;
  for (char c : gohttp::HtmlEscape(s)) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7F) {
      out += ostrel::Sprintf("\\u%04x", static_cast<int>(u));
    } else {
      out += c;
    }
  }
  return out;
}

std::string EntryLink(const FileInfo& e) {
  std::string name = e.is_dir ? e.name + "/" : e.name;
  std::string link = gohttp::EscapePath(name);
  std::string_view first = std::string_view(name).substr(0, name.find('/'));
  if (first.find(':') != std::string_view::npos) link = "./" + link;
  return link;
}

std::string LocalTime(const ostrel::Time& t) {
  return t.Local().Format("2006-01-02 15:04:05");
}

// Entries sorted with directories first, then by name; false after writing the error
// reply when nothing could be read.
bool ReadEntries(ResponseWriter& w, const File& dir, std::vector<FileInfo>& out) {
  auto [entries, err] = dir.ReadDir();
  if (err && entries.empty()) {
    utils::GlobalLogger().Errf("http: error reading directory: %v", ostrel::ErrText(err));
    gohttp::Error(w, "Error reading directory", 500);
    return false;
  }
  std::sort(entries.begin(), entries.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  out = std::move(entries);
  return true;
}

bool HasParent(std::string_view name) {
  return !name.empty() && name != "/";
}

void DirList(ResponseWriter& w, const std::string& name, const File& dir) {
  std::vector<FileInfo> entries;
  if (!ReadEntries(w, dir, entries)) return;
  auto& h = w.Header();
  h.Del("Last-Modified");
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-cache;no-store");
  constexpr std::string_view kDirRow = "class=\"fs-row fs-dirrow\"";
  constexpr std::string_view kFileRow = "class=\"fs-row fs-filerow\"";
  auto link_cell = [](std::string_view link, std::string_view text) {
    return ostrel::Sprintf("<div class=\"fs-col-xs50 fs-lable-file\"><a href=\"%s\">%s</a></div>",
                           link, text);
  };
  std::string page =
      "<head>"
      "<meta http-equiv=\"pragma\" content=\"no-cache\">\n"
      "<meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
      "<meta http-equiv=\"expires\" content=\"0\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
      "maximum-scale=1.0, minimum-scale=1.0, user-scalable=no\">\n"
      "<style>.fs-row {width: 100%}\n.fs-col-xs20 {display: inline-block; width: 20%}\n"
      ".fs-col-xs50 {display: inline-block; width: 50%}\n</style>\n"
      "</head><body><pre>\n";
  if (HasParent(name)) page += ostrel::Sprintf("<div %s>%s</div>", kDirRow, link_cell("../", ".."));
  for (const FileInfo& e : entries) {
    std::string text = gohttp::HtmlEscape(e.is_dir ? e.name + "/" : e.name);
    std::string size, time;
    if (!e.is_dir) {
      size = ostrel::Sprintf("<div class=\"fs-col-xs20 fs-lable-size\">%s</div>",
                             HumanFilesize(e.size));
      time = ostrel::Sprintf("<div class=\"fs-col-xs20 fs-lable-modtime\">%s</div>",
                             LocalTime(e.mod_time));
    }
    page += ostrel::Sprintf("<div %s>%s %s %s</div>", e.is_dir ? kDirRow : kFileRow,
                            link_cell(EntryLink(e), text), size, time);
  }
  page += "</pre></body>\n";
  w.WriteHeader(200);
  (void)w.Write(page);  // a client that went away is no concern of the listing
}

void DirListJSON(ResponseWriter& w, const std::string& name, const File& dir) {
  std::vector<FileInfo> entries;
  if (!ReadEntries(w, dir, entries)) return;
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  std::string text = "[";
  if (HasParent(name)) {
    text += ostrel::Sprintf("{\"url\":\"%s\", \"type\":0, \"name\":\"%s\"}", "../", "..");
  }
  for (const FileInfo& e : entries) {
    if (text.size() > 1) text += ",";
    if (e.is_dir) {
      text += "{\"url\":\"" + EntryLink(e) + "\",\"type\":0, \"name\":\"" +
              JsonNameEscape(e.name + "/") + "\"}";
    } else {
      text += "{\"url\":\"" + EntryLink(e) + "\",\"type\":1, \"name\":\"" + JsonNameEscape(e.name) +
              "\"," +
              ostrel::Sprintf("\"szie\":%d, \"modtime\":\"%s\"", e.size, LocalTime(e.mod_time)) +
              "}";
    }
  }
  text += "]";
  w.WriteHeader(200);
  (void)w.Write(text);  // a client that went away is no concern of the listing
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
  if (info.is_dir) {
    std::string index = name;
    while (index.ends_with("/"))
      index.pop_back();
    index += kIndexPage;
    if (auto [ff, ferr] = h.Root->Open(index); !ferr) {
      if (auto [ii, ierr] = ff->Stat(); !ierr) {
        f = std::move(ff);
        info = ii;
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
    if (h.listtype != 0) return DirListJSON(w, name, *f);
    return DirList(w, name, *f);
  }
  ServeContent(w, r, info.name, info.mod_time, info.size, *f);
}

}  // namespace

void FileHandler::ServeHTTP(ResponseWriter& w, Request& r) {
  if (Sandboxed) {
    w.Header().Set("Content-Security-Policy", "sandbox");
    w.Header().Set("X-Content-Type-Options", "nosniff");
  }
  if (!r.url.Path.starts_with("/")) r.url.Path.insert(0, "/");
  if (OnAcceptRequest && !OnAcceptRequest(w, r)) return;
  // Names from outside may not climb or carry NUL, whatever the cleaning would make of them.
  if (r.url.Path.find('\0') != std::string::npos || gohttp::ContainsDotDot(r.url.Path)) {
    return gohttp::Error(w, "invalid URL path", 400);
  }
  ServeName(*this, w, r, gohttp::CleanPath(r.url.Path));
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
