// Polygon reading, the point-in-polygon test, the bounding box and its walks.
#include "goutils/gis/polygon.h"

#include <algorithm>

#include "ostrel/numconv.h"
#include "ostrel/random.h"
#include "ostrel/strings.h"

namespace goutils::gis {

bool Polygon::ParseSimpleWKT_XY(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == text.npos ? text.npos : comma - start));
    if (comma == text.npos) break;
    start = comma + 1;
  }
  if (parts.size() < 3) return false;
  xlist_.clear();
  ylist_.clear();
  xlist_.reserve(parts.size());
  ylist_.reserve(parts.size());
  for (std::string_view part : parts) {
    part = ostrel::Trim(part);
    if (part.empty()) continue;
    auto [xs, ys] = ostrel::Split2Str(part, " ");
    xlist_.push_back(ostrel::StrToFloat64Def(ostrel::Trim(xs), 0));
    ylist_.push_back(ostrel::StrToFloat64Def(ostrel::Trim(ys), 0));
  }
  return xlist_.size() >= 3;
}

bool Polygon::IsValid() const {
  return xlist_.size() >= 3 && ylist_.size() == xlist_.size();
}

bool Polygon::Contain(double x, double y) const {
  if (!IsValid()) return false;
  bool inside = false;
  const std::size_t n = xlist_.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const double xi = xlist_[i], yi = ylist_[i], xj = xlist_[j], yj = ylist_[j];
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

void Polygon::SearchBoundRect() {
  if (xlist_.empty()) return;
  const std::size_t n = std::min(xlist_.size(), ylist_.size());
  if (n == 0) return;
  leftTopX_ = rightBottomX_ = xlist_[0];
  leftTopY_ = rightBottomY_ = ylist_[0];
  for (std::size_t i = 1; i < n; ++i) {
    leftTopX_ = std::min(leftTopX_, xlist_[i]);
    rightBottomX_ = std::max(rightBottomX_, xlist_[i]);
    leftTopY_ = std::max(leftTopY_, ylist_[i]);
    rightBottomY_ = std::min(rightBottomY_, ylist_[i]);
  }
}

void Polygon::Range(double x0, double y0, double stepX, double stepY,
                    const std::function<bool(double x, double y)>& fn) const {
  if (x0 == 0) x0 = leftTopX_;
  if (y0 == 0) y0 = leftTopY_;
  // A step that does not move would walk forever.
  if (stepX <= 0 || stepY <= 0) return;
  for (double y = y0; y > rightBottomY_; y -= stepY) {
    for (double x = x0; x < rightBottomX_; x += stepX) {
      if (Contain(x, y) && !fn(x, y)) return;
    }
    x0 = leftTopX_;
  }
}

std::pair<double, double> Polygon::Rand() const {
  if (leftTopX_ == 0 && leftTopY_ == 0 && rightBottomX_ == 0 && rightBottomY_ == 0) return {0, 0};
  for (int i = 0; i < 1000; ++i) {
    const double k1 = static_cast<double>(ostrel::RandInt63n(9999));
    const double k2 = static_cast<double>(ostrel::RandInt63n(9999));
    const double x = leftTopX_ + (k1 / 10000) * (rightBottomX_ - leftTopX_);
    const double y = leftTopY_ + (k2 / 10000) * (rightBottomY_ - leftTopY_);
    if (Contain(x, y)) return {x, y};
  }
  return {0, 0};
}

}  // namespace goutils::gis
