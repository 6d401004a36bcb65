// Geometry of the reference-station plug-ins: snapping a position to the node of a square
// grid given in kilometres, degrees as NMEA degree-minute text, and ECEF to latitude,
// longitude and height on WGS-84.
#pragma once

#include <string>

#include "goutils/utils/strnum.h"

namespace goutils::gis {

inline constexpr double kEarthRadius = 6378137;  // WGS-84 semi-major axis, metres
inline constexpr double kWgs84E2 = 0.006694379990141317;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double k2Pi = 6.283185307179586;
// Degrees of latitude in one kilometre (this literal, slightly below 1/111).
inline constexpr double kKmLatDegree = 0.009009009009009;

struct LatLon {
  double lat = 0;
  double lon = 0;
};

struct LatLonH {
  double lat = 0;
  double lon = 0;
  double h = 0;
};

// The node of the grid of cell size `km` nearest to a positive position (toward zero for
// a negative one); the longitude step is taken at the snapped latitude.
LatLon GetNearestGrid(double lat, double lon, double km);
// The latitude step of a `km` grid in whole arc-seconds.
double GetBSecondByKM(double km);
// The longitude step of a `km` grid at a latitude, in whole arc-seconds.
double GetLSecondByKM(double km, double lat);
// Metres per degree of longitude at a latitude.
double CalcuPerM(double lat);

inline double D2R(double deg) {
  return deg * kPi / 180;
}
inline double R2D(double rad) {
  return rad * 180 / kPi;
}

// Non-negative degrees as "ddmm.mmmmmmmm" (at least two degree digits).
std::string Deg2DDMM(double x);

using goutils::utils::Round64;

// Latitude and longitude in degrees and height in metres (rounded to 5 decimals) of an ECEF
// position; (0, 0, 0) when x and y are both 0.
LatLonH EcefXyz2PosiLatLngH(double x, double y, double z);
// Latitude and longitude in radians and height in metres, iterated on WGS-84.
LatLonH Ecef2Pos(double x, double y, double z);

}  // namespace goutils::gis
