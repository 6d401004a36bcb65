// The base library's text, number and time helpers and its string map, reachable under the
// application package's names: one implementation serves both packages.
#pragma once

#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "ostrel/strmap.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {

using ostrel::AddPrefixForWidth;
using ostrel::AddSuffixForWidth;
using ostrel::BufToHexStr;
using ostrel::CheckByteIn;
using ostrel::CheckTrimPrefix;
using ostrel::DateTimeString;
using ostrel::DateTimeString2;
using ostrel::EscapeJsonStrSimple;
using ostrel::GetBetween;
using ostrel::GetInt32Value;
using ostrel::GetStrValue;
using ostrel::HexValue;
using ostrel::IsHexChar;
using ostrel::LeftStr;
using ostrel::MD5Buf;
using ostrel::NewStrMap;
using ostrel::NowString;
using ostrel::ObjectHexAddr;
using ostrel::ParseDuration;
using ostrel::RangeByteFromHexStr;
using ostrel::Split2Str;
using ostrel::StrMap;
using ostrel::StrMapRef;
using ostrel::StrToFloat64Def;
using ostrel::StrToInt64Def;
using ostrel::StrToIntDef;
using ostrel::StrToTimeDef;
using ostrel::Trim;
using ostrel::TrimRightBytes;
using ostrel::UnixZeroTime;
using ostrel::ZeroTime;

}  // namespace goutils::utils
