// The cell-pull loader: a stations file becomes one declaration per usable row, positions
// snapped to the grid, hash groups, values escaped into the template, only changed rows
// loaded again, and every generated plug-in closed with the loader.
#include "pkg/cellpull/cell_pull_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/factory/factory.h"
#include "pkg/cellpull/register.h"
#include "pkg/zavcomm/register.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "sp/ntrip/node_test_util.h"

namespace pkg::cellpull {
namespace {

using myproj::wrapper::SuperValue;

// What the generated plug-ins were configured with, by id, and how often.
struct Rows {
  std::mutex mu;
  std::map<std::string, std::string> conf;
  std::map<std::string, int> loads;
  std::vector<std::string> closed;
};
Rows& TheRows() {
  static auto* rows = new Rows;
  return *rows;
}

class RowPlug final : public plg::plgbase::PlgBase, public myproj::wrapper::IReloadConf {
 public:
  using PlgBase::PlgBase;
  ostrel::Error ReloadConf(const SuperValue& conf) override {
    std::lock_guard lock(TheRows().mu);
    TheRows().conf[GetPlugID()] = conf.AsJSONString(false);
    TheRows().loads[GetPlugID()]++;
    return nullptr;
  }
  ostrel::Error Close() override {
    {
      std::lock_guard lock(TheRows().mu);
      TheRows().closed.push_back(GetPlugID());
    }
    return PlgBase::Close();
  }
};

constexpr std::string_view kTempl =
    R"({"id":"st-{id}","type":"test.cellrow","conf":{"b":"{b}","l":"{l}","h":"{h}",)"
    R"("g":"{hashidx}","name":"{name}","B":"{B}"}})";

class CellPullLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plg::plgbase::RegisterPlgBase();
    zavcomm::RegisterZavcomm();
    RegisterCellPull();
    static std::once_flag once;
    std::call_once(once, [] {
      (void)ostrel::factory::RegisterCreateFunc(
          "test.cellrow", [](const ostrel::Args& args) -> ostrel::Result<ostrel::Value> {
            return {ostrel::Value(std::make_shared<RowPlug>(plg::plgbase::PlugIdFromArgs(args))),
                    nullptr};
          });
    });
    {
      std::lock_guard lock(TheRows().mu);
      TheRows().conf.clear();
      TheRows().loads.clear();
      TheRows().closed.clear();
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("cellpull-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (loader_) sp::ntrip::testing::CloseWithin(*loader_);
    std::filesystem::remove_all(dir_);
  }

  std::string WriteStations(std::string_view text) {
    const std::string path = (dir_ / "stations.txt").string();
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // Configures the loader (made on first use) with the settings given as JSON members.
  void Configure(const std::string& members) {
    if (!loader_) loader_ = std::make_shared<PlgCellPullLoader>("loader");
    auto [doc, err] = myproj::wrapper::NewSVFromBuf("{" + members + "}");
    ASSERT_TRUE(!err && doc) << members;
    ASSERT_EQ(loader_->ReloadConf(*doc), nullptr);
  }
  static std::string Templ() {
    std::string escaped;
    for (char c : kTempl) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return "\"templ\":\"" + escaped + "\"";
  }
  static std::map<std::string, std::string> Conf() {
    std::lock_guard lock(TheRows().mu);
    return TheRows().conf;
  }
  static SuperValue ConfOf(const std::string& id) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(Conf()[id]);
    EXPECT_TRUE(!err && doc) << id;
    return doc ? *doc : myproj::wrapper::NewSVObject();
  }

  std::filesystem::path dir_;
  std::shared_ptr<PlgCellPullLoader> loader_;
};

TEST_F(CellPullLoaderTest, RowsBecomeDeclarationsOnTheirGridCells) {
  const std::string path = WriteStations(
      "# stations\n"
      "#head-after=1\n"
      "id,b,l,h,name,x,y,z\n"
      "A1, 30.5, 114.25, 20, first\n"
      "A2,30.51,114.27,35,second\n"
      "X9,0,0,0,ecef,-2267749.0,5009154.0,3221290.0\n"
      "Z0,0,114.3,10,nowhere,0,0,0\n"
      "\n");
  Configure("\"cellConfig\":\"type=zav&km=4\",\"hashGroupNum\":5,\"stationsFile\":\"" + path +
            "\"," + Templ());
  EXPECT_EQ(loader_->ReloadMsg(), path + ",加载成功:3");
  const auto conf = Conf();
  ASSERT_EQ(conf.size(), 3u);  // Z0 has no position

  const SuperValue a1 = ConfOf("st-A1");
  EXPECT_EQ(a1.StringByName("b", ""), "30.4942");
  EXPECT_EQ(a1.StringByName("l", ""), "114.25");
  EXPECT_EQ(a1.StringByName("h", ""), "20");
  EXPECT_EQ(a1.StringByName("g", ""), "4");  // (65 + 49) % 5
  EXPECT_EQ(a1.StringByName("name", ""), "first");
  EXPECT_EQ(a1.StringByName("B", ""), "{B}");  // names are case-sensitive
  // One grid node: the same b and l, the heights their own.
  const SuperValue a2 = ConfOf("st-A2");
  EXPECT_EQ(a2.StringByName("b", ""), "30.4942");
  EXPECT_EQ(a2.StringByName("l", ""), "114.25");
  EXPECT_EQ(a2.StringByName("h", ""), "35");
  // The ECEF position gives latitude and longitude.
  const SuperValue x9 = ConfOf("st-X9");
  EXPECT_NEAR(x9.AsFloat64("b", 0), 30.5, 0.1);
  EXPECT_NEAR(x9.AsFloat64("l", 0), 114.4, 0.1);

  // Unchanged rows are not loaded again.
  Configure("\"cellConfig\":\"type=zav&km=4\",\"hashGroupNum\":5,\"stationsFile\":\"" + path +
            "\"," + Templ());
  EXPECT_EQ(loader_->ReloadMsg(), path + ",加载成功:0");
  {
    std::lock_guard lock(TheRows().mu);
    EXPECT_EQ(TheRows().loads["st-A1"], 1);
  }

  // Closing the loader closes what it made, newest first.
  sp::ntrip::testing::CloseWithin(*loader_);
  loader_.reset();
  std::lock_guard lock(TheRows().mu);
  EXPECT_EQ(TheRows().closed, (std::vector<std::string>{"st-X9", "st-A2", "st-A1"}));
  EXPECT_EQ(plg::plgbase::FindPluginByID("st-A1"), nullptr);
}

TEST_F(CellPullLoaderTest, ColumnsWithoutNamesAndFilesThatCannotBeRead) {
  // Without the directive the columns are "0", "1", ...: no row has a position.
  const std::string path = WriteStations("id,b,l,h\nA1,30.5,114.25,20\n");
  Configure("\"stationsFile\":\"" + path + "\"," + Templ());
  EXPECT_TRUE(Conf().empty());
  EXPECT_EQ(loader_->ReloadMsg(), path + ",加载成功:0");

  // A file without data rows leaves the last message.
  WriteStations("#head-after=1\n");
  Configure("\"stationsFile\":\"" + path + "\"," + Templ());
  EXPECT_EQ(loader_->ReloadMsg(), path + ",加载成功:0");

  const std::string missing = (dir_ / "none.txt").string();
  Configure("\"stationsFile\":\"" + missing + "\"," + Templ());
  EXPECT_EQ(loader_->ReloadMsg(),
            "读取文件" + missing + ", 异常:open " + missing + ": no such file or directory");
}

TEST_F(CellPullLoaderTest, HashGroupsOfEveryCount) {
  struct Case {
    std::string groups;
    std::string want;
    std::string warning;  // on the message list, when the count was changed
  };
  // A1 sums to 114; 0 groups is taken as 1 instead of dividing by zero, and counts beyond an
  // int as its largest value instead of being cut (2^32 would become 0, 2^32 + 5 become 5).
  const Case cases[] = {
      {"5", "4", ""},
      {"-1", "0", ""},
      {"0", "0", "hashGroupNum为0, 按1处理"},
      {"7", "2", ""},
      {"\"\"", "4", ""},
      {"2147483647", "114", ""},
      {"4294967296", "114", "hashGroupNum为4294967296超出范围, 按2147483647处理"},
      {"4294967301", "114", "hashGroupNum为4294967301超出范围, 按2147483647处理"},
      {"-9223372036854775808", "114",
       "hashGroupNum为-9223372036854775808超出范围, 按2147483647处理"},
  };
  const std::string path = WriteStations("#head-after=1\nid,b,l,h\nA1,30.5,114.25,20\n");
  for (const Case& c : cases) {
    {
      std::lock_guard lock(TheRows().mu);
      TheRows().conf.clear();
    }
    if (loader_) sp::ntrip::testing::CloseWithin(*loader_);
    loader_.reset();
    Configure("\"hashGroupNum\":" + c.groups + ",\"stationsFile\":\"" + path + "\"," + Templ());
    EXPECT_EQ(ConfOf("st-A1").StringByName("g", ""), c.want) << c.groups;
    const auto page = loader_->DoStatusRequestRequest({ostrel::Value("type=98&n=100")});
    const auto messages = page.As<goutils::utils::SyncCycleList>();
    ASSERT_NE(messages, nullptr);
    std::string list;
    messages->Range([&list](const ostrel::Args& entry) {
      for (const ostrel::Value& v : entry)
        list += ostrel::ToString(v) + "\n";
      return true;
    });
    if (c.warning.empty()) {
      EXPECT_EQ(list.find("hashGroupNum"), std::string::npos) << list;
    } else {
      EXPECT_NE(list.find(c.warning), std::string::npos) << list;
    }
  }
}

TEST_F(CellPullLoaderTest, DisplayLevelDropsLowerMessages) {
  loader_ = std::make_shared<PlgCellPullLoader>("loader");
  EXPECT_EQ(ostrel::ToString(loader_->DoStatusRequestRequest({ostrel::Value("type=97")})),
            "{\"code\":0,\"lvl\":2}");
  const std::string path = WriteStations("#head-after=1\nid,b,l,h\nA1,30.5,114.25,20\n");
  const std::string common = "\"hashGroupNum\":0,\"stationsFile\":\"" + path + "\"," + Templ();
  struct Case {
    std::string level;  // the "msgshowlvl" member, if any
    bool listed;        // whether the level-2 warning reaches the list
  };
  // Without the member the level stays where it was.
  const Case cases[] = {{"\"msgshowlvl\":3,", false}, {"", false}, {"\"msgshowlvl\":2,", true}};
  for (const Case& c : cases) {
    Configure(c.level + common);
    const auto messages = loader_->DoStatusRequestRequest({ostrel::Value("type=98&n=100")})
                              .As<goutils::utils::SyncCycleList>();
    ASSERT_NE(messages, nullptr);
    bool listed = false;
    messages->Range([&listed](const ostrel::Args& entry) {
      for (const ostrel::Value& v : entry)
        listed = listed || ostrel::ToString(v).find("hashGroupNum为0") != std::string::npos;
      return true;
    });
    EXPECT_EQ(listed, c.listed) << c.level;
  }
}

TEST_F(CellPullLoaderTest, FieldsCannotRewriteTheDeclaration) {
  // A name holding a quote would otherwise end the text and add a member of its own.
  const std::string path = WriteStations(
      "#head-after=1\n"
      "id,b,l,h,name\n"
      "A1,30.5,114.25,20,x\",\"type\":\"plg.hello\n"
      "A2,30.6,114.25,20,back\\slash\n");
  Configure("\"stationsFile\":\"" + path + "\"," + Templ());
  ASSERT_EQ(Conf().size(), 2u);
  EXPECT_EQ(ConfOf("st-A1").StringByName("name", ""), "x\",\"type\":\"plg.hello");
  EXPECT_FALSE(ConfOf("st-A1").Exists("type"));
  EXPECT_EQ(ConfOf("st-A2").StringByName("name", ""), "back\\slash");
}

TEST_F(CellPullLoaderTest, CellMakerSettingsAndStatusPages) {
  const std::string path = WriteStations("#head-after=1\nid,b,l,h\nA1,30.5,114.25,20\n");
  struct Case {
    std::string cell;
    std::string maker;  // the status page's form
    std::string b;      // the filled latitude
  };
  const Case cases[] = {
      {"type=zav&km=4", "ZavCellMaker{km:4}", "30.4942"},
      {"km=4", "<nil>", "30.5"},
      {"type=nosuch", "<nil>", "30.5"},
      {"", "<nil>", "30.5"},
  };
  for (const Case& c : cases) {
    if (loader_) sp::ntrip::testing::CloseWithin(*loader_);
    loader_.reset();
    Configure("\"cellConfig\":\"" + c.cell + "\",\"msgshowlvl\":0,\"stationsFile\":\"" + path +
              "\"," + Templ());
    EXPECT_EQ(ConfOf("st-A1").StringByName("b", ""), c.b) << c.cell;
    const ostrel::Value status = loader_->DoStatusRequestRequest({ostrel::Value("type=99")});
    auto doc = status.As<SuperValue>();
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->StringByName("cellMaker", ""), c.maker) << c.cell;
    EXPECT_EQ(doc->StringByName("reloadmsg", ""), path + ",加载成功:1");
  }
  const ostrel::Value lvl = loader_->DoStatusRequestRequest({ostrel::Value("type=97&lvl=3")});
  EXPECT_EQ(ostrel::ToString(lvl), "{\"code\":0,\"lvl\":3}");
  const ostrel::Value same = loader_->DoStatusRequestRequest({ostrel::Value("type=97&lvl=255")});
  EXPECT_EQ(ostrel::ToString(same), "{\"code\":0,\"lvl\":3}");
  const ostrel::Value links = loader_->DoStatusRequestRequest({});
  ASSERT_EQ(links.kind(), ostrel::Kind::Bytes);
  EXPECT_NE(
      links.AsBytes().view().find("<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>"),
      std::string::npos);
}

}  // namespace
}  // namespace pkg::cellpull
