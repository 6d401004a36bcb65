// The HTML and JSON directory listings: names kept sorted under their bound (the largest let go
// first), rows written into a piece that goes out whenever it is full.
#include "goutils/httpfs/dir_list.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "goutils/gohttp/url.h"
#include "goutils/utils/files.h"
#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/io.h"

namespace goutils::httpfs {

namespace {

// Listing order: folders first, then by name in byte order.
bool ListedBefore(bool a_dir, std::string_view a, bool b_dir, std::string_view b) {
  if (a_dir != b_dir) return a_dir;
  return a < b;
}

struct EntryOrder {
  bool operator()(const DirNames::Entry& a, const DirNames::Entry& b) const {
    return ListedBefore(a.is_dir, a.name, b.is_dir, b.name);
  }
};

std::size_t CostOf(std::string_view name) {
  return kListEntryCost + name.size();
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

std::string EntryLink(const DirNames::Entry& e) {
  std::string name = e.is_dir ? e.name + "/" : e.name;
  std::string link = gohttp::EscapePath(name);
  std::string_view first = std::string_view(name).substr(0, name.find('/'));
  if (first.find(':') != std::string_view::npos) link = "./" + link;
  return link;
}

std::string LocalTime(const ostrel::Time& t) {
  return t.Local().Format("2006-01-02 15:04:05");
}

bool HasParent(std::string_view name) {
  return !name.empty() && name != "/";
}

std::string LeftOutText(std::int64_t n) {
  return ostrel::Sprintf("%d more entries not listed", n);
}

// The body collected into pieces of about kListPieceBytes; after a failed write nothing more
// is sent (the client went away).
class PieceWriter {
 public:
  explicit PieceWriter(gohttp::ResponseWriter& w) : w_(w) { piece_.reserve(kListPieceBytes); }

  bool Add(std::string_view text) {
    piece_ += text;
    if (piece_.size() >= kListPieceBytes) Flush();
    return ok_;
  }
  void Flush() {
    if (ok_ && !piece_.empty()) ok_ = !w_.Write(piece_).err;
    piece_.clear();
  }

 private:
  gohttp::ResponseWriter& w_;
  std::string piece_;
  bool ok_ = true;
};

// Calls `row` with each kept entry and the information of a file read now; an entry gone
// meanwhile is skipped, and one that cannot be read ends the rows, as a failed read would.
template <class Row>
void ForEachRow(const File& dir, const DirNames& names, Row row) {
  for (const DirNames::Entry& e : names.Entries()) {
    FileInfo info{e.name, e.is_dir, 0, {}};
    if (!e.is_dir) {
      auto [stat, err] = dir.StatEntry(e.name);
      if (err && ostrel::ErrnoOf(err) == ENOENT) continue;
      if (err) return;
      info.size = stat.size;
      info.mod_time = stat.mod_time;
    }
    if (!row(e, info)) return;
  }
}

void HtmlList(gohttp::ResponseWriter& w, const std::string& name, const File& dir,
              const DirNames& names) {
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
  w.WriteHeader(200);
  PieceWriter out(w);
  out.Add(
      "<head>"
      "<meta http-equiv=\"pragma\" content=\"no-cache\">\n"
      "<meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
      "<meta http-equiv=\"expires\" content=\"0\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
      "maximum-scale=1.0, minimum-scale=1.0, user-scalable=no\">\n"
      "<style>.fs-row {width: 100%}\n.fs-col-xs20 {display: inline-block; width: 20%}\n"
      ".fs-col-xs50 {display: inline-block; width: 50%}\n</style>\n"
      "</head><body><pre>\n");
  if (HasParent(name))
    out.Add(ostrel::Sprintf("<div %s>%s</div>", kDirRow, link_cell("../", "..")));
  ForEachRow(dir, names, [&](const DirNames::Entry& e, const FileInfo& info) {
    std::string text = gohttp::HtmlEscape(e.is_dir ? e.name + "/" : e.name);
    std::string size, time;
    if (!e.is_dir) {
      size = ostrel::Sprintf("<div class=\"fs-col-xs20 fs-lable-size\">%s</div>",
                             utils::HumanFilesize(info.size));
      time = ostrel::Sprintf("<div class=\"fs-col-xs20 fs-lable-modtime\">%s</div>",
                             LocalTime(info.mod_time));
    }
    return out.Add(ostrel::Sprintf("<div %s>%s %s %s</div>", e.is_dir ? kDirRow : kFileRow,
                                   link_cell(EntryLink(e), text), size, time));
  });
  if (names.LeftOut() > 0) {
    out.Add("<div class=\"fs-row fs-leftout\">" + LeftOutText(names.LeftOut()) + "</div>");
  }
  out.Add("</pre></body>\n");
  out.Flush();
}

void JsonList(gohttp::ResponseWriter& w, const std::string& name, const File& dir,
              const DirNames& names) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  PieceWriter out(w);
  out.Add("[");
  bool any = false;
  auto item = [&](const std::string& text) {
    const bool ok = out.Add(any ? "," + text : text);
    any = true;
    return ok;
  };
  if (HasParent(name)) {
    item(ostrel::Sprintf("{\"url\":\"%s\", \"type\":0, \"name\":\"%s\"}", "../", ".."));
  }
  ForEachRow(dir, names, [&](const DirNames::Entry& e, const FileInfo& info) {
    if (e.is_dir) {
      return item("{\"url\":\"" + EntryLink(e) + "\",\"type\":0, \"name\":\"" +
                  JsonNameEscape(e.name + "/") + "\"}");
    }
    return item(
        "{\"url\":\"" + EntryLink(e) + "\",\"type\":1, \"name\":\"" + JsonNameEscape(e.name) +
        "\"," +
        ostrel::Sprintf("\"szie\":%d, \"modtime\":\"%s\"", info.size, LocalTime(info.mod_time)) +
        "}");
  });
  if (names.LeftOut() > 0) {
    item(ostrel::Sprintf("{\"url\":\"\", \"type\":2, \"name\":\"%s\", \"leftout\":%d}",
                         LeftOutText(names.LeftOut()), names.LeftOut()));
  }
  out.Add("]");
  out.Flush();
}

}  // namespace

ostrel::Result<DirNames> DirNames::Read(const File& dir, std::size_t max_bytes,
                                        const EntryFilter& hidden) {
  DirNames out;
  std::vector<Entry>& kept = out.entries_;  // a heap with the last in listing order on top
  std::optional<Entry> cut;                 // the first entry let go: none after it is kept
  std::int64_t seen = 0;
  ostrel::Error err = dir.ForEachEntry([&](std::string_view name, bool is_dir) {
    if (hidden && hidden(name, is_dir)) return;
    ++seen;
    if (cut && !ListedBefore(is_dir, name, cut->is_dir, cut->name)) return;
    kept.push_back(Entry{std::string(name), is_dir});
    std::push_heap(kept.begin(), kept.end(), EntryOrder());
    out.bytes_ += CostOf(name);
    while (out.bytes_ > max_bytes && !kept.empty()) {
      std::pop_heap(kept.begin(), kept.end(), EntryOrder());
      out.bytes_ -= CostOf(kept.back().name);
      cut = std::move(kept.back());
      kept.pop_back();
    }
  });
  std::sort_heap(kept.begin(), kept.end(), EntryOrder());
  out.left_out_ = seen - static_cast<std::int64_t>(kept.size());
  return {std::move(out), err};
}

void WriteDirList(gohttp::ResponseWriter& w, const std::string& name, const File& dir, bool json,
                  std::size_t max_bytes, const EntryFilter& hidden) {
  auto [names, err] = DirNames::Read(dir, max_bytes, hidden);
  if (err && names.Entries().empty() && names.LeftOut() == 0) {
    utils::GlobalLogger().Errf("http: error reading directory: %v", ostrel::ErrText(err));
    gohttp::Error(w, "Error reading directory", 500);
    return;
  }
  if (json) return JsonList(w, name, dir, names);
  HtmlList(w, name, dir, names);
}

}  // namespace goutils::httpfs
