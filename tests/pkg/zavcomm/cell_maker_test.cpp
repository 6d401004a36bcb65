// The grid cell maker: grid node ids and positions, the maker built from its settings, and
// the errors of a missing type, an unknown maker and an object of another kind.
#include "pkg/zavcomm/cell_maker.h"

#include <gtest/gtest.h>

#include "ostrel/factory/factory.h"
#include "pkg/zavcomm/register.h"

namespace pkg::zavcomm {
namespace {

TEST(ZavCellMaker, GridNodeIdIsLongitudeFirstWithFourDecimals) {
  struct Case {
    double lon, lat, km;
    std::string id;
    double want_lon, want_lat;
  };
  const Case cases[] = {
      {114.25, 30.5, 4, "114.2500,30.4942", 114.25, 30.4942},
      {114.27, 30.51, 4, "114.2500,30.4942", 114.25, 30.4942},  // same cell
      {114.30, 30.54, 4, "114.2917,30.5300", 114.2917, 30.53},
  };
  for (const Case& c : cases) {
    auto [id, lon, lat] = CalcuGridIdAndPosiV1(c.lon, c.lat, c.km);
    EXPECT_EQ(id, c.id) << c.lon << "," << c.lat;
    EXPECT_DOUBLE_EQ(lon, c.want_lon) << c.id;
    EXPECT_DOUBLE_EQ(lat, c.want_lat) << c.id;
  }
  const GridCell cell = ZavCellMaker(4).GetCell(30.5, 114.25, 21.5);
  EXPECT_EQ(ostrel::ToString(cell.id), "114.2500,30.4942");
  EXPECT_DOUBLE_EQ(cell.b, 30.4942);
  EXPECT_DOUBLE_EQ(cell.l, 114.25);
  EXPECT_DOUBLE_EQ(cell.h, 21.5);  // the height passes unchanged
}

TEST(ZavCellMaker, BuiltFromItsSettings) {
  RegisterZavcomm();
  struct Case {
    std::string conf;
    std::string err;  // empty: a maker of km
    double km;
  };
  const Case cases[] = {
      {"type=zav", "", 4},
      {"type=zav&km=10", "", 10},
      {"km=10", "请指定类型", 0},
      {"type=&km=10", "请指定类型", 0},
      {"type=nosuch", "?", 0},  // the factory's own error
      {"type=test.notamaker", "cell.test.notamaker注册对象不支持VrsCellMaker接口", 0},
  };
  (void)ostrel::factory::RegisterCreateFunc(
      "cell.test.notamaker", [](const ostrel::Args&) -> ostrel::Result<ostrel::Value> {
        return {ostrel::Value(std::make_shared<ostrel::StrMap>()), nullptr};
      });
  for (const Case& c : cases) {
    ostrel::StrMap conf;
    conf.URLFormDecode(c.conf);
    auto [maker, err] = CheckGetVrsCellMaker(conf);
    if (c.err.empty()) {
      ASSERT_EQ(err, nullptr) << c.conf << ": " << err->Error();
      auto zav = std::dynamic_pointer_cast<ZavCellMaker>(maker);
      ASSERT_NE(zav, nullptr) << c.conf;
      EXPECT_EQ(zav->Km(), c.km) << c.conf;
      continue;
    }
    ASSERT_NE(err, nullptr) << c.conf;
    EXPECT_EQ(maker, nullptr) << c.conf;
    if (c.err != "?") {
      EXPECT_EQ(err->Error(), c.err) << c.conf;
    }
  }
  auto [made, err] = ostrel::factory::CreateInstance("cell.zav", {ostrel::Value("km=2.5")});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(made.As<ZavCellMaker>()->String(), "ZavCellMaker{km:2.5}");
}

}  // namespace
}  // namespace pkg::zavcomm
