// The grid cell maker: moves a station position onto the node of a square grid so that the
// stations of one cell share one position; "cell.zav" in the factory.
#pragma once

#include <string>
#include <tuple>

#include "ostrel/error.h"
#include "ostrel/strmap.h"
#include "ostrel/value.h"

namespace pkg::zavcomm {

// One cell of a position: its id and the position moved onto the cell (degrees, metres).
struct GridCell {
  ostrel::Value id;
  double b = 0;
  double l = 0;
  double h = 0;
};

class VrsCellMaker {
 public:
  virtual ~VrsCellMaker() = default;
  virtual GridCell GetCell(double b, double l, double h) const = 0;
  // What the loader's status page shows of the maker.
  virtual std::string String() const = 0;
};

class ZavCellMaker final : public ostrel::Object, public VrsCellMaker {
 public:
  explicit ZavCellMaker(double km) : km_(km) {}
  // The nearest grid node rounded to 4 decimals; the id "%.4f,%.4f" is longitude first.
  GridCell GetCell(double b, double l, double h) const override;
  // "ZavCellMaker{km:%v}".
  std::string String() const override;
  double Km() const { return km_; }

 private:
  const double km_;
};

// The id "%.4f,%.4f" (longitude, latitude) of a position's grid node and the node.
std::tuple<std::string, double, double> CalcuGridIdAndPosiV1(double lon, double lat, double km);

// A new maker of the factory name "cell." + conf's `type`: "请指定类型" without a type; the
// factory's error unchanged; "%s注册对象不支持VrsCellMaker接口" for an object of another kind.
ostrel::Result<std::shared_ptr<VrsCellMaker>> CheckGetVrsCellMaker(const ostrel::StrMap& conf);

// "cell.zav": the first argument a StrMap or a URL-form text; `km` defaults to 4.
ostrel::Result<ostrel::Value> CreateZavCellMaker(const ostrel::Args& args);

}  // namespace pkg::zavcomm
