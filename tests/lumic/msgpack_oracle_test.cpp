// MessagePack against an independent implementation (Debian's python3-msgpack): it packs the
// same values to the same bytes, reads ours and packs them back unchanged, and we read its.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumic/codec_oracle_util.h"
#include "lumic/codec_test_util.h"
#include "lumic/json_test_util.h"
#include "lumic/value.h"
#include "testutil/files.h"

namespace lumic {
namespace {

using namespace testing_util;

// The fixed values, as python builds them; the C++ side builds the same tree.
constexpr const char* kMsgPackOracleScript = R"PY(
import glob, msgpack, sys

expected = {
    "ints": [0, 127, 128, 255, 256, 65535, 65536, 4294967295, 4294967296, 2**63 - 1,
             -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63],
    "texts": ["", "a" * 31, "b" * 32, "c" * 255, "d" * 256, "é中" * 20000],
    "bins": [b"", b"x" * 255, b"y" * 256, b"z" * 70000],
    "exts": [msgpack.ExtType(5, b"abcd"), msgpack.ExtType(5, b"abc"), msgpack.ExtType(1, b"a"),
             msgpack.ExtType(2, b"ab"), msgpack.ExtType(8, b"a" * 8), msgpack.ExtType(16, b"a" * 16),
             msgpack.ExtType(7, b"a" * 300), msgpack.ExtType(0, b"")],
    "times": [msgpack.Timestamp(1600000000, 0), msgpack.Timestamp(1600000000, 5),
              msgpack.Timestamp(-2, 500000000), msgpack.Timestamp(4294967296, 0)],
    "nested": {"a": [[], {}, None, True, False, 1.5], "b": {"c": {"d": "e"}}},
    "many": {str(i): i for i in range(70000)},
}
d = sys.argv[1]
fixed = open(d + "/fixed.mp", "rb").read()
ok = True
if msgpack.packb(expected, use_bin_type=True) != fixed:
    print("fixed: python packs other bytes"); ok = False
if msgpack.unpackb(fixed, raw=False, strict_map_key=False) != expected:
    print("fixed: python reads other values"); ok = False
for name in sorted(glob.glob(d + "/ours_*.mp")):
    data = open(name, "rb").read()
    back = msgpack.packb(msgpack.unpackb(data, raw=False, strict_map_key=False), use_bin_type=True)
    if back != data:
        print(name, "packed back differently"); ok = False
floats = [1.5, -0.25, 3.0e38]
theirs = {"expected": expected, "floats": floats}
open(d + "/theirs.mp", "wb").write(msgpack.packb(theirs, use_bin_type=True))
open(d + "/theirs32.mp", "wb").write(msgpack.packb(floats, use_single_float=True))
sys.exit(0 if ok else 1)
)PY";

// The fixed values of the script as a tree.
ValueRef MsgPackFixedTree() {
  ValueRef root = NewValue(ValueType::Object);
  NuboValue* ints = root->SetKey("ints", ValueType::Array);
  for (std::int64_t v : {std::int64_t{0},
                         std::int64_t{127},
                         std::int64_t{128},
                         std::int64_t{255},
                         std::int64_t{256},
                         std::int64_t{65535},
                         std::int64_t{65536},
                         std::int64_t{4294967295},
                         std::int64_t{4294967296},
                         INT64_MAX,
                         std::int64_t{-1},
                         std::int64_t{-32},
                         std::int64_t{-33},
                         std::int64_t{-128},
                         std::int64_t{-129},
                         std::int64_t{-32768},
                         std::int64_t{-32769},
                         std::int64_t{INT32_MIN},
                         std::int64_t{INT32_MIN} - 1,
                         INT64_MIN})
    ints->SetIndexInt(-1, v);
  NuboValue* texts = root->SetKey("texts", ValueType::Array);
  std::string wide;
  for (int i = 0; i < 20000; i++)
    wide += "é中";
  for (const std::string& s : {std::string(), std::string(31, 'a'), std::string(32, 'b'),
                               std::string(255, 'c'), std::string(256, 'd'), wide})
    texts->SetIndexString(-1, s);
  NuboValue* bins = root->SetKey("bins", ValueType::Array);
  for (const std::string& s :
       {std::string(), std::string(255, 'x'), std::string(256, 'y'), std::string(70000, 'z')})
    bins->SetIndexValue(-1, BytesNode(ValueType::Binary, s).get());
  NuboValue* exts = root->SetKey("exts", ValueType::Array);
  for (const std::string& s :
       {Hex("05") + "abcd", Hex("05") + "abc", Hex("01") + "a", Hex("02") + "ab",
        Hex("08") + std::string(8, 'a'), Hex("10") + std::string(16, 'a'),
        Hex("07") + std::string(300, 'a'), std::string(1, '\0')})
    exts->SetIndexValue(-1, BytesNode(ValueType::Ext, s).get());
  NuboValue* times = root->SetKey("times", ValueType::Array);
  for (std::int64_t t : {1600000000LL * 1000000000, 1600000000LL * 1000000000 + 5, -1500000000LL,
                         4294967296LL * 1000000000})
    times->SetIndexValue(-1, TimeNode(t).get());
  ValueRef nested = ReadJson(R"({"a":[[],{},null,true,false,1.5],"b":{"c":{"d":"e"}}})");
  root->SetKeyValue("nested", nested.get());
  NuboValue* many = root->SetKey("many", ValueType::Object);
  for (int i = 0; i < 70000; i++)
    many->AddPair(KeyText::Copy(std::to_string(i)), getValue(ValueType::Int, nullptr))->PutInt(i);
  return root;
}

std::string PackBytes(const NuboValue& n) {
  std::string out;
  n.ToMsgPack(out);
  return out;
}

TEST(MsgPackOracle, AgreesWithPythonMsgpack) {
  PEX_REQUIRE_PYTHON_MODULE(python, "msgpack");
  testutil::TempFolder dir("pexcodec");
  ValueRef fixed = MsgPackFixedTree();
  std::string fixed_bytes = PackBytes(*fixed);
  WriteFileBytes(dir.Path("fixed.mp"), fixed_bytes);
  for (int i = 0; i < 200; i++) {
    ValueRef tree = RandomTree(static_cast<std::uint64_t>(i), false).Document();
    WriteFileBytes(dir.Path("ours_" + std::to_string(i) + ".mp"), PackBytes(*tree));
  }
  WriteFileBytes(dir.Path("oracle.py"), kMsgPackOracleScript);
  std::string cmd = python + " " + dir.Path("oracle.py") + " " + dir.Path("");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "python3-msgpack disagrees (see its output)";

  // Its bytes read as our tree and are written back unchanged.
  std::string theirs = testutil::ReadWholeFile(dir.Path("theirs.mp"));
  ValueRef back = NewCacheValue(ValueType::Object);
  ASSERT_EQ(back->LoadFromMsgPack(theirs, false), nullptr);
  EXPECT_EQ(PackBytes(*back), theirs);
  EXPECT_EQ(PackBytes(*back->ValueByName("expected")), fixed_bytes);
  const NuboValue* times = back->ValueByPath("expected", "times");
  ASSERT_NE(times, nullptr);
  EXPECT_EQ(times->ValueByIndex(2)->Type(), ValueType::DateTime);
  EXPECT_EQ(times->ValueByIndex(2)->IntSlot(), -1500000000);
  EXPECT_EQ(back->ValueByPath("expected", "many")->Count(), 70000);
  std::string floats = testutil::ReadWholeFile(dir.Path("theirs32.mp"));
  ASSERT_EQ(back->LoadFromMsgPack(floats, false), nullptr);
  EXPECT_EQ(back->ValueByIndex(0)->Type(), ValueType::Float);
  EXPECT_EQ(back->ValueByIndex(1)->FloatSlot(), -0.25f);
  EXPECT_EQ(PackBytes(*back), floats);
}

}  // namespace
}  // namespace lumic
