// Polygon: vertices read from "x y, x y, ..." text with an even-odd point-in-polygon test,
// its bounding box and walks over the points inside it.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace goutils::gis {

class Polygon {
 public:
  // Splits the text at ","; each non-empty part, trimmed, is "x y" (numbers that do not read,
  // and a missing y, are 0). False with fewer than 3 parts (nothing changes) or fewer than
  // 3 vertices. The bounding box is not computed.
  bool ParseSimpleWKT_XY(std::string_view text);
  // At least 3 vertices with as many y values as x values.
  bool IsValid() const;
  // The even-odd ray test; false for an invalid polygon.
  bool Contain(double x, double y) const;
  // Sets the box from the vertices; nothing without vertices.
  void SearchBoundRect();
  // (smallest x, largest y) and (largest x, smallest y); the y axis points up.
  std::pair<double, double> LeftTop() const { return {leftTopX_, leftTopY_}; }
  std::pair<double, double> RightBottom() const { return {rightBottomX_, rightBottomY_}; }
  // Rows from y0 down while y > the box's bottom, each from x0 right while x < its right
  // edge; points inside go to fn until it returns false. A zero x0 or y0 is the box's corner.
  void Range(double x0, double y0, double stepX, double stepY,
             const std::function<bool(double x, double y)>& fn) const;
  // A random point inside the box that Contain accepts (1000 tries), else (0, 0).
  std::pair<double, double> Rand() const;

  const std::vector<double>& XList() const { return xlist_; }
  const std::vector<double>& YList() const { return ylist_; }

 private:
  double leftTopX_ = 0;
  double leftTopY_ = 0;
  double rightBottomX_ = 0;
  double rightBottomY_ = 0;
  std::vector<double> xlist_;
  std::vector<double> ylist_;
};

inline Polygon NewPolygon() {
  return Polygon{};
}

}  // namespace goutils::gis
