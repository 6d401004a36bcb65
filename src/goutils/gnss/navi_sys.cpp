// Systems of message numbers and the reference epochs.
#include "goutils/gnss/navi_sys.h"

namespace goutils::gnss {

NaviSys MsgID2NaviSys(std::uint16_t msgid) {
  if (msgid >= 1071 && msgid <= 1077) return kNaviGps;
  if (msgid >= 1081 && msgid <= 1087) return kNaviGlonass;
  if (msgid >= 1091 && msgid <= 1097) return kNaviGalileo;
  if (msgid >= 1101 && msgid <= 1107) return kNaviSbas;
  if (msgid >= 1111 && msgid <= 1117) return kNaviQzss;
  if (msgid >= 1121 && msgid <= 1127) return kNaviBeiDou;
  return kNaviNone;
}

bool RtcmIsObsMsm(std::uint16_t msgid) {
  return msgid >= 1070 && msgid <= 1229;
}

ostrel::Time GetStartTime(NaviSys sys) {
  const ostrel::Location* utc = ostrel::Location::UTC();
  static const ostrel::Time gps = ostrel::Time::Date(1980, 1, 6, 0, 0, 0, 0, utc);
  static const ostrel::Time bds = ostrel::Time::Date(2006, 1, 1, 0, 0, 0, 0, utc);
  static const ostrel::Time gal = ostrel::Time::Date(1999, 8, 22, 0, 0, 0, 0, utc);
  if (sys == kNaviBeiDou) return bds;
  if (sys == kNaviGalileo) return gal;
  return gps;
}

}  // namespace goutils::gnss
