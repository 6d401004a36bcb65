// The region plug-in: the even-odd lookup in sn order, the index against a plain scan, the
// region file's rules, downloads with their backup, the status page and reloads under
// concurrent lookups.
#include "plg/plgutils/gis_region_plg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgutils/register.h"
#include "testutil/files.h"

namespace plg::plgutils {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A plug-in whose table is the given region file.
class RegionTest : public testutil::TempFolderTest {
 protected:
  std::shared_ptr<GisRegionPlg> Load(std::string_view rows, std::string extra = "") {
    file_ = Path("regions.json");
    WriteFile(file_, rows);
    auto plug = std::make_shared<GisRegionPlg>("region-test");
    auto [conf, err] =
        myproj::wrapper::NewSVFromBuf(ostrel::Sprintf(R"({"local-file":"%s"%s})", file_, extra));
    EXPECT_FALSE(err);
    EXPECT_FALSE(plug->ReloadConf(*conf));
    return plug;
  }
  // The id of the answer, "-" for null.
  static std::string Lookup(GisRegionPlg& plug, Value x, Value y, std::string type = "") {
    ostrel::Args args{std::move(x), std::move(y)};
    if (!type.empty()) args.emplace_back(type);
    const Value v = plug.GetValue(1, args);
    if (v.IsNull()) return "-";
    return v.AsList().at(0).AsString();
  }
  static std::string Lookup(GisRegionPlg& plug, double x, double y, std::string type = "") {
    return Lookup(plug, Value(x), Value(y), std::move(type));
  }

  std::string file_;
};

TEST_F(RegionTest, EvenOddInSnOrderSkippingInactiveRegions) {
  // "u": a concave U; "ring": a square with a square hole, drawn as one ring through a cut;
  // "big" covers everything but comes last; "off" is inactive; "typed" needs its type.
  auto plug = Load(R"([
    {"id":"u","sn":5,"region":"1 1, 9 1, 9 9, 7 9, 7 3, 3 3, 3 9, 1 9"},
    {"id":"ring","sn":6,"region":"20 0, 30 0, 30 10, 20 10, 20 0, 23 3, 23 7, 27 7, 27 3, 23 3"},
    {"id":"off","sn":1,"state":0,"region":"0.5 0.5, 50 0.5, 50 50, 0.5 50"},
    {"id":"typed","sn":2,"typelst":"ab,c","region":"4 4, 6 4, 6 6, 4 6"},
    {"id":"big","sn":100,"region":"0.1 0.1, 60 0.1, 60 60, 0.1 60"}])");
  struct Case {
    double x, y;
    const char* type;
    const char* want;
  };
  const Case cases[] = {
      {2, 5, "", "u"},                           // left arm of the U
      {5, 8, "", "big"},                         // inside the U's notch: outside "u"
      {5, 5, "", "typed"},                       // an empty type selects every region
      {5, 5, "a", "typed"},                      // type "a" is found in "ab,c"
      {5, 5, "c", "typed"}, {5, 5, "x", "-"},    // no region of type "x"
      {8, 2, "", "u"},      {25, 5, "", "big"},  // in the hole
      {21, 5, "", "ring"},  {29, 9, "", "ring"},
      {40, 40, "", "big"},  // only "off" (inactive) and "big"
      {70, 5, "", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lookup(*plug, c.x, c.y, c.type), c.want) << c.x << "," << c.y << " " << c.type;
  }
  // Zero coordinates are never looked up; a NaN is not zero but lies in no region; values
  // that are not 64-bit floats count as 0.
  EXPECT_EQ(Lookup(*plug, 0.0, 5.0), "-");
  EXPECT_EQ(Lookup(*plug, 2.0, 0.0), "-");
  EXPECT_EQ(Lookup(*plug, std::nan(""), 5.0), "-");
  EXPECT_EQ(Lookup(*plug, Value(2), Value(5)), "-");
  EXPECT_TRUE(plug->GetValue(2, {Value(2.0), Value(5.0)}).IsNull());
  EXPECT_TRUE(plug->GetValue(1, {Value(2.0)}).IsNull());

  std::vector<std::string> order;
  for (const auto& e : plug->GetRegionlst(""))
    order.push_back(e->Id);
  EXPECT_EQ(order, (std::vector<std::string>{"off", "typed", "u", "ring", "big"}));
}

TEST_F(RegionTest, IndexAnswersAsAPlainScan) {
  // Random triangles and quadrilaterals of all sizes, many overlapping, with shared serial
  // numbers; every answer of the index must be the plain scan's.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(-50, 50), size(0.01, 30);
  std::vector<std::shared_ptr<const GisRegionEntry>> entries;
  for (int i = 0; i < 600; ++i) {
    auto e = std::make_shared<GisRegionEntry>();
    e->Id = "r" + std::to_string(i);
    e->sn = i % 50;
    e->state = i % 7 == 0 ? 0 : 1;
    e->typelst = i % 3 == 0 ? "net1" : "net2";
    const double cx = pos(rng), cy = pos(rng), s = size(rng);
    std::string text;
    const int n = 3 + i % 3;
    for (int k = 0; k < n; ++k) {
      const double a = 2 * M_PI * k / n + (i % 5);
      text += ostrel::Sprintf("%s%v %v", k ? ", " : "", cx + s * std::cos(a), cy + s * std::sin(a));
    }
    auto polygon = std::make_shared<goutils::gis::Polygon>();
    ASSERT_TRUE(polygon->ParseSimpleWKT_XY(text));
    e->region = polygon;
    entries.push_back(e);
  }
  const RegionIndex index(entries);
  int hits = 0;
  for (int i = 0; i < 20000; ++i) {
    const double x = pos(rng) * 1.2, y = pos(rng) * 1.2;
    for (const char* type : {"", "net1"}) {
      const GisRegionEntry* found = index.Find(x, y, type);
      ASSERT_EQ(found, index.FindLinear(x, y, type)) << x << "," << y << " " << type;
      hits += found != nullptr;
    }
  }
  EXPECT_GT(hits, 1000) << "the points must hit regions for the comparison to mean much";
}

// Resident memory of the process in bytes.
std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The attack: 65,536 regions that all overlap (a 4 MB file) wrapped the counters of the old
// grid and crashed the load. The index grows with the number of regions only.
TEST_F(RegionTest, ManyOverlappingRegionsLoadInBoundedMemory) {
  constexpr int kRegions = 65536;
  std::vector<std::shared_ptr<const GisRegionEntry>> entries;
  entries.reserve(kRegions);
  for (int i = 0; i < kRegions; ++i) {
    auto e = std::make_shared<GisRegionEntry>();
    e->Id = "o" + std::to_string(i);
    e->sn = kRegions - i;
    const double d = i * 1e-4;  // nested squares: each holds the centre
    auto polygon = std::make_shared<goutils::gis::Polygon>();
    ASSERT_TRUE(polygon->ParseSimpleWKT_XY(ostrel::Sprintf("%v %v, %v %v, %v %v, %v %v", -10 - d,
                                                           -10 - d, 10 + d, -10 - d, 10 + d, 10 + d,
                                                           -10 - d, 10 + d)));
    e->region = polygon;
    entries.push_back(e);
  }
  const std::int64_t before = ResidentBytes();
  const RegionIndex index(entries);
  EXPECT_LT(ResidentBytes() - before, std::int64_t{256} << 20);
  ASSERT_EQ(index.Size(), static_cast<std::size_t>(kRegions));
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, std::pair{16.5, 0.0}, std::pair{-16.55, 16.55},
                             std::pair{17.0, 17.0}}) {
    EXPECT_EQ(index.Find(x, y, ""), index.FindLinear(x, y, "")) << x << "," << y;
  }
  ASSERT_NE(index.Find(0, 0, ""), nullptr);
  EXPECT_EQ(index.Find(0, 0, "")->Id, "o65535") << "the lowest sn wins";
}

TEST_F(RegionTest, RowsSerialsAttributesAndSweep) {
  auto plug = Load(R"({"list":{
    "a":{"id":"a","region":"1 1, 2 1, 2 2","attr":"K1=a;k2=b=c;=x;k3"},
    "b":{"id":"b","sn":10,"region":"1 1, 2 1, 2 2","attr":{"Name":"n","Num":5}},
    "c":{"id":"c","region":"1 1, 2 1"},
    "skip":{"region":"1 1, 2 1, 2 2"}}})");
  auto regions = plug->GetRegionlst("");
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0]->Id, "a");
  EXPECT_EQ(regions[0]->sn, 0);
  EXPECT_EQ(regions[1]->sn, 10);
  EXPECT_EQ(regions[2]->sn, 11) << "the row after sn 10 gets 11";
  EXPECT_EQ(regions[0]->attr->items(),
            (ostrel::StrMap::Items{{"k1", "a"}, {"k2", "b=c"}, {"k3", ""}}));
  EXPECT_EQ(regions[1]->attr->items(), (ostrel::StrMap::Items{{"name", "n"}, {"num", "5"}}));
  EXPECT_FALSE(regions[2]->region) << "two vertices make no polygon";

  // The next file: "a" keeps its attribute text (and map), "b" gets an invalid region and
  // keeps its polygon, "c" is gone.
  const auto a_attr = regions[0]->attr;
  WriteFile(file_, R"([{"id":"a","region":"1 1, 2 1, 2 2","attr":"K1=a;k2=b=c;=x;k3"},
                      {"id":"b","sn":10,"region":"5 5, 6 6","attr":{"Name":"n","Num":5}}])");
  plug->ReloadData();
  regions = plug->GetRegionlst("");
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0]->attr, a_attr);
  bool warned = false;
  plug->MsgList()->Range([&](const ostrel::Args& entry) {
    warned =
        warned || ostrel::ToString(entry.back()).find("[b]区域数据非法！") != std::string::npos;
    return true;
  });
  EXPECT_TRUE(warned);
  ASSERT_TRUE(regions[1]->region);
  EXPECT_EQ(regions[1]->regionstr, "5 5, 6 6");
  EXPECT_EQ(Lookup(*plug, 1.9, 1.5), "a");
  EXPECT_NE(plug->LastReloadMsg().find("成功加载:2, 有效区域数据:2，耗时:"), std::string::npos)
      << plug->LastReloadMsg();

  // A file that does not parse, or holds no rows, leaves the table as it was.
  for (const char* bad : {"[{", R"({"list":[]})", R"({"other":1})"}) {
    WriteFile(file_, bad);
    plug->ReloadData();
    EXPECT_EQ(plug->GetRegionlst("").size(), 2u) << bad;
  }
  EXPECT_NE(plug->LastWarn().find("]区域数据为空, 忽略加载"), std::string::npos);
  WriteFile(file_, "[{");
  plug->ReloadData();
  EXPECT_NE(plug->LastWarn().find("]数据解析异常:"), std::string::npos) << plug->LastWarn();
}

// A server that hands out a region file.
class RegionServer {
 public:
  RegionServer() : mux_(std::make_shared<goutils::gohttp::GoHttpServeMux>("/")) {
    mux_->RegisterHandleFunc("/regions",
                             [this](goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request&) {
                               std::lock_guard lock(mu_);
                               (void)w.Write(body_);
                             });
    server_ = std::make_unique<goutils::gohttp::testing::TestServer>(mux_);
  }
  void Set(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  std::string Url() const { return server_->Url("/regions"); }

 private:
  std::shared_ptr<goutils::gohttp::GoHttpServeMux> mux_;
  std::unique_ptr<goutils::gohttp::testing::TestServer> server_;
  std::mutex mu_;
  std::string body_;
};

// Calls the status hook with the query; the reply body.
std::string Status(GisRegionPlg& plug, std::string_view query) {
  goutils::gohttp::testing::ResponseRecorder w;
  auto r = goutils::gohttp::testing::NewRequest("GET", ostrel::Sprintf("/plug/x/status?%s", query));
  plgnet::PlgHttpRec rec(&w, &r);
  (void)plug.OnHttpStatus(rec);
  return w.body;
}

std::string Compact(std::string_view json) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
  if (err || !doc) return "<not json: " + std::string(json) + ">";
  return doc->AsJSONStringEx(false, false);
}

TEST_F(RegionTest, DownloadsWhenTheFileIsMissingAndKeepsABackup) {
  RegionServer server;
  server.Set(R"([{"id":"dl","region":"1 1, 3 1, 3 3, 1 3"}])");
  file_ = Path("sub/regions.json");
  auto plug = std::make_shared<GisRegionPlg>("region-dl");
  auto [conf, err] = myproj::wrapper::NewSVFromBuf(ostrel::Sprintf(
      R"({"local-file":"%s","url":"%s","allow-insecure-url":1})", file_, server.Url()));
  ASSERT_FALSE(err);
  ASSERT_FALSE(plug->ReloadConf(*conf));
  EXPECT_EQ(Lookup(*plug, 2.0, 2.0), "dl");
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Status 96 downloads again: the previous file becomes ".bk".
  server.Set(R"([{"id":"dl2","region":"1 1, 3 1, 3 3, 1 3"}])");
  EXPECT_EQ(Compact(Status(*plug, "type=96")), R"({"code":0})");
  EXPECT_EQ(Lookup(*plug, 2.0, 2.0), "dl2");
  EXPECT_EQ(testutil::ReadWholeFile(file_ + ".bk"),
            R"([{"id":"dl","region":"1 1, 3 1, 3 3, 1 3"}])");
  EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));

  // An empty answer is an error and changes nothing.
  server.Set("");
  EXPECT_EQ(Compact(Status(*plug, "type=96")),
            Compact(ostrel::Sprintf(R"({"code":-1,"msg":"%s, 返回数据为空"})", server.Url())));
  EXPECT_EQ(Lookup(*plug, 2.0, 2.0), "dl2");
}

TEST_F(RegionTest, DownloadNeedsHttpsUnlessAllowedAndBothSettings) {
  auto plug = Load(R"([{"id":"local","region":"1 1, 3 1, 3 3, 1 3"}])",
                   R"(,"url":"http://127.0.0.1:9/regions")");
  const ostrel::Error refused = plug->DownLoad();
  ASSERT_TRUE(refused);
  EXPECT_NE(ostrel::ErrText(refused).find("allow-insecure-url"), std::string::npos);

  auto bare = std::make_shared<GisRegionPlg>("region-bare");
  auto [conf, err] =
      myproj::wrapper::NewSVFromBuf(ostrel::Sprintf(R"({"local-file":"%s"})", file_));
  ASSERT_FALSE(err);
  ASSERT_FALSE(bare->ReloadConf(*conf));
  WriteFile(file_, R"([{"id":"again","region":"1 1, 3 1, 3 3, 1 3"}])");
  // Without a URL: the error reply, and the local file is still reloaded.
  EXPECT_EQ(Compact(Status(*bare, "type=96")),
            Compact(R"({"code":-1,"msg":"缺少参数, 不能进行下载"})"));
  EXPECT_EQ(Lookup(*bare, 2.0, 2.0), "again");
}

TEST_F(RegionTest, StatusPages) {
  auto plug = Load(R"([{"id":"b1","sn":2,"region":"1 1, 3 1, 3 3","attr":"z=1;a=2","typelst":"t"},
                      {"id":"a1","sn":1,"state":0,"region":"1 1, 3 1, 3 3"},
                      {"id":"c1","sn":2,"region":"1 1, 3 1, 3 3","attr":"k=needle"}])");
  EXPECT_EQ(
      Compact(Status(*plug, "type=1&json=1")),
      R"([{"sn":1,"id":"a1","attr":"","region":"1 1, 3 1, 3 3","state":0,"typelst":"","warn":""},)"
      R"({"sn":2,"id":"b1","attr":"a=2;z=1","region":"1 1, 3 1, 3 3","state":1,"typelst":"t","warn":""},)"
      R"({"sn":3,"id":"c1","attr":"k=needle","region":"1 1, 3 1, 3 3","state":1,"typelst":"","warn":""}])");
  EXPECT_EQ(Compact(Status(*plug, "type=1&json=1&searchval=needle")).substr(0, 20),
            R"([{"sn":1,"id":"c1",")");
  EXPECT_EQ(Compact(Status(*plug, "type=1&json=1&n=0")).find("\"b1\""), std::string::npos)
      << "n 0 still takes the first region only";

  EXPECT_EQ(Compact(Status(*plug, "type=97")), R"({"code":0,"lvl":0})");
  EXPECT_EQ(Compact(Status(*plug, "type=97&lvl=2")), R"({"code":0,"lvl":2})");
  EXPECT_EQ(Compact(Status(*plug, "type=97&lvl=-1")), R"({"code":0,"lvl":2})");
  EXPECT_EQ(Compact(Status(*plug, "type=95")), R"({"code":0})");
  EXPECT_EQ(plug->MsgList()->Count(), 0) << "level 2 silences the plug-in's messages";

  auto status = myproj::wrapper::NewSVFromBuf(Status(*plug, "type=99&json=1"));
  ASSERT_FALSE(status.err);
  EXPECT_EQ(status.value->AsInt64("region-cnt", -1), 3);
  EXPECT_EQ(status.value->StringByName("md5file", "").size(), 32u);
  EXPECT_EQ(Status(*plug, ""),
            "<div><a href=\"status?type=99\">status</a></div>\n"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>\n"
            "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>\n"
            "<div><a href=\"status?type=96\">downloadAndReload</a></div>\n"
            "<div><a href=\"status?type=95\">reload</a></div>\n"
            "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>\n");
}

TEST_F(RegionTest, ReloadsWhileEightThreadsLookUp) {
  const std::string one = R"([{"id":"one","region":"1 1, 5 1, 5 5, 1 5"}])";
  const std::string two = R"([{"id":"two","sn":0,"region":"1 1, 5 1, 5 5, 1 5"},
                             {"id":"one","sn":1,"region":"1 1, 5 1, 5 5, 1 5"}])";
  auto plug = Load(one);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string id = Lookup(*plug, 2.0, 2.0);
        if (id != "one" && id != "two") bad.fetch_add(1);
        for (const auto& e : plug->GetRegionlst("")) {
          if (!e->region || e->regionstr.empty()) bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    WriteFile(file_, i % 2 ? one : two);
    plug->ReloadData();
  }
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(GisRegionPlgHostTest, LoadedThroughTheHostAnswersGetValue) {
  plgbase::RegisterPlgBase();
  RegisterPlgUtils();
  testutil::TempFolder tmp;
  const std::string file = tmp.Path("r.json");
  WriteFile(file, R"([{"id":"h","region":"1 1, 3 1, 3 3, 1 3","attr":"City=X"}])");
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(ostrel::Sprintf(
      R"({"id":"region-host","type":"gis.region","conf":{"local-file":"%s"}})", file));
  ASSERT_FALSE(loaded.err);
  auto plug = ostrel::As<goutils::utils::IGetValue>(loaded.obj);
  ASSERT_TRUE(plug);
  const Value v = plug->GetValue(1, {Value(2.0), Value(2.0)});
  ASSERT_EQ(v.kind(), ostrel::Kind::List);
  EXPECT_EQ(v.AsList().at(0), Value("h"));
  auto attr = v.AsList().at(1).As<ostrel::StrMap>();
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->StringByName("city", ""), "X");
  plgbase::PlgLoadCloseConfEx("region-host", 0);
}

}  // namespace
}  // namespace plg::plgutils
