// The grid cell maker: snapping to the grid node, the maker's id text and its factory entry.
#include "pkg/zavcomm/cell_maker.h"

#include <cmath>

#include "goutils/gis/grid.h"
#include "ostrel/factory/factory.h"
#include "ostrel/format.h"

namespace pkg::zavcomm {

namespace {

// Halves away from zero, as std::round does.
double Round4(double x) {
  return std::round(x * 10000) / 10000;
}

}  // namespace

std::tuple<std::string, double, double> CalcuGridIdAndPosiV1(double lon, double lat, double km) {
  const goutils::gis::LatLon node = goutils::gis::GetNearestGrid(lat, lon, km);
  const double b = Round4(node.lat);
  const double l = Round4(node.lon);
  return {ostrel::Sprintf("%.4f,%.4f", l, b), l, b};
}

GridCell ZavCellMaker::GetCell(double b, double l, double h) const {
  auto [id, lon, lat] = CalcuGridIdAndPosiV1(l, b, km_);
  return GridCell{ostrel::Value(std::move(id)), lat, lon, h};
}

std::string ZavCellMaker::String() const {
  return ostrel::Sprintf("ZavCellMaker{km:%v}", km_);
}

ostrel::Result<std::shared_ptr<VrsCellMaker>> CheckGetVrsCellMaker(const ostrel::StrMap& conf) {
  const std::string type = conf.StringByName("type", "");
  if (type.empty()) return {nullptr, ostrel::NewError("请指定类型")};
  const std::string name = "cell." + type;
  auto conf_ref = std::make_shared<ostrel::StrMap>();
  conf_ref->CopyFrom(conf);
  auto [made, err] = ostrel::factory::CreateInstance(name, {ostrel::Value(conf_ref)});
  if (err) return {nullptr, err};
  auto maker = made.As<VrsCellMaker>();
  if (!maker)
    return {nullptr, ostrel::NewError(ostrel::Sprintf("%s注册对象不支持VrsCellMaker接口", name))};
  return {maker, nullptr};
}

ostrel::Result<ostrel::Value> CreateZavCellMaker(const ostrel::Args& args) {
  ostrel::StrMap conf;
  if (!args.empty()) {
    if (auto map = args[0].As<ostrel::StrMap>()) {
      conf.CopyFrom(*map);
    } else if (args[0].kind() == ostrel::Kind::String) {
      conf.URLFormDecode(args[0].AsString());
    }
  }
  return {ostrel::Value(std::make_shared<ZavCellMaker>(conf.Float64ByName("km", 4))), nullptr};
}

}  // namespace pkg::zavcomm
