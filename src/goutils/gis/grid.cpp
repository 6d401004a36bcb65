// Grid snapping, degree-minute text and the ECEF conversion.
#include "goutils/gis/grid.h"

#include <cmath>

#include "ostrel/format.h"

namespace goutils::gis {
namespace {

// The multiple of `step` arc-seconds nearest to a positive coordinate, a remainder of
// exactly half a step going down; toward zero for a negative one.
double SnapSeconds(double deg, double step) {
  const double a = deg * 3600;
  double f = std::trunc(a / step) * step;
  if (a - f > 0.5 * step) f += step;
  return f / 3600;
}

}  // namespace

double GetBSecondByKM(double km) {
  return std::floor((kKmLatDegree * km) * 3600);
}

double GetLSecondByKM(double km, double lat) {
  return std::floor((km / (CalcuPerM(lat) / 1000)) * 3600);
}

double CalcuPerM(double lat) {
  return ((std::cos(lat * kPi / 180) * kEarthRadius) * k2Pi) / 360;
}

LatLon GetNearestGrid(double lat, double lon, double km) {
  LatLon out;
  out.lat = SnapSeconds(lat, GetBSecondByKM(km));
  out.lon = SnapSeconds(lon, GetLSecondByKM(km, out.lat));
  return out;
}

std::string Deg2DDMM(double x) {
  const double d = std::trunc(x);
  const double m = (x - d) * 60;
  const auto deg = static_cast<std::int64_t>(d);
  if (m < 10) return ostrel::Sprintf("%.2d0%.8f", deg, m);
  return ostrel::Sprintf("%.2d%.8f", deg, m);
}

LatLonH EcefXyz2PosiLatLngH(double x, double y, double z) {
  if (x == 0 && y == 0) return {};
  const LatLonH p = Ecef2Pos(x, y, z);
  return {p.lat * 180 / kPi, p.lon * 180 / kPi, Round64(p.h, 5)};
}

LatLonH Ecef2Pos(double x, double y, double z) {
  const double r2 = x * x + y * y;
  double v = kEarthRadius;
  double zk = 0;
  double zn = z;
  while (std::fabs(zn - zk) > 0.0001) {
    zk = zn;
    const double sinp = zn / std::sqrt(r2 + zn * zn);
    v = kEarthRadius / std::sqrt(1 - kWgs84E2 * sinp * sinp);
    zn = z + v * kWgs84E2 * sinp;
  }
  LatLonH out;
  if (r2 > 1e-12) {
    out.lat = std::atan(zn / std::sqrt(r2));
    out.lon = std::atan2(y, x);
  } else {
    out.lat = z > 0 ? kPi / 2 : -kPi / 2;
  }
  out.h = std::sqrt(r2 + zn * zn) - v;
  return out;
}

}  // namespace goutils::gis
