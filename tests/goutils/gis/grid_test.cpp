// Grid snapping, steps, degree-minute texts and the ECEF conversion.
#include "goutils/gis/grid.h"

#include <gtest/gtest.h>

#include <cmath>

namespace goutils::gis {
namespace {

TEST(GisGrid, SnapsToTheNodeOfTheGrid) {
  struct Case {
    double lat, lon, km, want_lat, want_lon;
  };
  const Case cases[] = {
      {30.5, 114.25, 4, 109779.0 / 3600, 114.25},     // 129" and 150" steps, remainder 21" down
      {30.52, 114.25, 4, 30.53, 114.25},              // remainder 93" goes up
      {-30.52, 114.25, 4, -109779.0 / 3600, 114.25},  // negative: the node toward zero
      {0, 0, 4, 0, 0},
  };
  for (const Case& c : cases) {
    const LatLon got = GetNearestGrid(c.lat, c.lon, c.km);
    EXPECT_NEAR(got.lat, c.want_lat, 1e-12) << c.lat << "," << c.lon;
    EXPECT_NEAR(got.lon, c.want_lon, 1e-12) << c.lat << "," << c.lon;
  }
  EXPECT_NEAR(GetNearestGrid(30.5, 114.25, 4).lat, 30.494166666, 1e-9);
}

TEST(GisGrid, StepsInWholeArcSeconds) {
  EXPECT_EQ(GetBSecondByKM(4), 129);
  EXPECT_EQ(GetLSecondByKM(4, 30.494166666666667), 150);
  EXPECT_EQ(GetLSecondByKM(4, 0), 129);
  EXPECT_DOUBLE_EQ(CalcuPerM(0), 6378137 * 6.283185307179586 / 360);
}

TEST(GisGrid, DegreesAsDegreeMinuteText) {
  const std::pair<double, const char*> cases[] = {
      {30.5, "3030.00000000"},
      {9.1, "0906.00000000"},
      {114.25, "11415.00000000"},
      {5, "0500.00000000"},
      {30.42278589933333, "3025.36715396"},
  };
  for (auto [deg, text] : cases)
    EXPECT_EQ(Deg2DDMM(deg), text) << deg;
}

// ECEF of a geodetic position on WGS-84, computed in closed form.
void ToEcef(double lat, double lon, double h, double& x, double& y, double& z) {
  const double p = D2R(lat), l = D2R(lon);
  const double n = kEarthRadius / std::sqrt(1 - kWgs84E2 * std::sin(p) * std::sin(p));
  x = (n + h) * std::cos(p) * std::cos(l);
  y = (n + h) * std::cos(p) * std::sin(l);
  z = (n * (1 - kWgs84E2) + h) * std::sin(p);
}

TEST(GisGrid, EcefBackToLatitudeLongitudeHeight) {
  const double points[][3] = {{30.5, 114.25, 20}, {-33.9, 18.4, 1200.5}, {51.47, -0.0015, 46}};
  for (const auto& pt : points) {
    double x, y, z;
    ToEcef(pt[0], pt[1], pt[2], x, y, z);
    const LatLonH got = EcefXyz2PosiLatLngH(x, y, z);
    EXPECT_NEAR(got.lat, pt[0], 1e-9);
    EXPECT_NEAR(got.lon, pt[1], 1e-9);
    EXPECT_NEAR(got.h, pt[2], 1e-4);
    EXPECT_EQ(got.h, Round64(got.h, 5));  // only the height is rounded
  }
  const LatLonH pole = EcefXyz2PosiLatLngH(0, 0, 6378137);
  EXPECT_EQ(pole.lat, 0);
  EXPECT_EQ(pole.lon, 0);
  EXPECT_EQ(pole.h, 0);
  const LatLonH rad = Ecef2Pos(0, 0, 6356752.314245);
  EXPECT_DOUBLE_EQ(rad.lat, kPi / 2);
  EXPECT_EQ(rad.lon, 0);
}

}  // namespace
}  // namespace goutils::gis
