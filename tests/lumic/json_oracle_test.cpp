// The reader and writers against an independent JSON library: on standard JSON without the
// dialect's extensions both read the same tree, and what the writers write reads back in it
// as the same tree.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "lumic/json.h"
#include "ostrel/format.h"

namespace lumic {
namespace {

using Json = nlohmann::ordered_json;

// Random standard JSON: unique keys, integers within 64 bits, no /Date(n)/ texts.
class JsonGenerator {
 public:
  explicit JsonGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    Value(out, 0);
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  void Value(std::string& out, int depth) {
    int kind = Pick(depth >= 5 ? 5 : 7);
    switch (kind) {
      case 0:
        out += Pick(2) ? "true" : "false";
        break;
      case 1:
        out += "null";
        break;
      case 2:
        out += std::to_string(static_cast<std::int64_t>(rng_()) >> Pick(64));
        break;
      case 3: {
        double v;
        do {
          std::uint64_t bits = rng_();
          std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
        if (Pick(2)) v = static_cast<double>(Pick(200000) - 100000) / 1000;
        std::string text = ostrel::FormatFloat(v, Pick(2) ? 'e' : 'g', 17, 64);
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        out += text;
        break;
      }
      case 4:
        String(out, "");
        break;
      case 5: {
        out += '[';
        int n = Pick(6);
        for (int i = 0; i < n; i++) {
          if (i) out += Pick(2) ? "," : " ,\n ";
          Value(out, depth + 1);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        int n = Pick(6);
        for (int i = 0; i < n; i++) {
          if (i) out += ',';
          String(out, "k" + std::to_string(i));
          out += Pick(2) ? ":" : " : ";
          Value(out, depth + 1);
        }
        out += '}';
      }
    }
  }

  // A string of random pieces after the prefix; the prefix keeps keys unique.
  void String(std::string& out, const std::string& prefix) {
    static const char* pieces[] = {"a",     "Z9",      " ",       "é",         "中文",
                                   "😀",     "\\n",     "\\t",     "\\\"",      "\\\\",
                                   "\\/",   "\\u00e9", "\\u4E2D", "\\b\\f\\r", "\\ud83d\\ude00",
                                   "Date(", "\x7f"};
    out += '"';
    out += prefix;
    int n = Pick(8);
    for (int i = 0; i < n; i++)
      out += pieces[Pick(std::size(pieces))];
    out += '"';
  }

  std::mt19937_64 rng_;
};

// Whether our node and the library's value hold the same tree. Numbers compare by value,
// as the writers write integral doubles without a point.
bool Same(const NuboValue* n, const Json& j, std::string& why) {
  auto fail = [&](const std::string& what) {
    why = what + ": ours " + n->String() + ", theirs " + j.dump();
    return false;
  };
  switch (n->Type()) {
    case ValueType::Object: {
      if (!j.is_object() || j.size() != static_cast<std::size_t>(n->Count())) return fail("object");
      std::size_t i = 0;
      for (auto it = j.begin(); it != j.end(); ++it, ++i) {
        if (n->KeyNameByIndex(static_cast<std::int64_t>(i)) != it.key()) return fail("key");
        if (!Same(n->ValueByIndex(static_cast<std::int64_t>(i)), it.value(), why)) return false;
      }
      return true;
    }
    case ValueType::Array: {
      if (!j.is_array() || j.size() != static_cast<std::size_t>(n->Count())) return fail("array");
      for (std::size_t i = 0; i < j.size(); i++) {
        if (!Same(n->ValueByIndex(static_cast<std::int64_t>(i)), j[i], why)) return false;
      }
      return true;
    }
    case ValueType::String:
      return (j.is_string() && j.get<std::string>() == n->Text()) || fail("string");
    case ValueType::Int:
      return (j.is_number_integer() && j.get<std::int64_t>() == n->Int()) || fail("int");
    case ValueType::Double:
      return (j.is_number() && j.get<double>() == n->Double()) || fail("double");
    case ValueType::True:
      return (j.is_boolean() && j.get<bool>()) || fail("true");
    case ValueType::False:
      return (j.is_boolean() && !j.get<bool>()) || fail("false");
    case ValueType::Null:
      return j.is_null() || fail("null");
    default:
      return fail("kind");
  }
}

TEST(JsonOracle, ReaderAndWritersAgreeWithAnIndependentLibrary) {
  JsonGenerator gen(20240506);
  for (int i = 0; i < 3000; i++) {
    std::string text = gen.Document();
    Json theirs = Json::parse(text);
    auto [ours, err] = NewValueFromJson(text, i % 2 == 0, false);
    ASSERT_EQ(err, nullptr) << text << "\n" << ostrel::ErrText(err);
    std::string why;
    ASSERT_TRUE(Same(ours.get(), theirs, why)) << text << "\n" << why;
    for (JsonEscapeStyle style : {kJsonEscapeAscii, kJsonEscapeUtf8}) {
      for (bool indent : {false, true}) {
        std::string written;
        ours->ToJson(indent, style, true, written);
        Json back = Json::parse(written);
        ASSERT_TRUE(Same(ours.get(), back, why)) << written << "\n" << why;
        if (style == kJsonEscapeAscii) {
          for (unsigned char c : written)
            ASSERT_LT(c, 0x80) << written;
        }
      }
    }
  }
}

TEST(JsonOracle, EveryControlByteIsWrittenAsValidJson) {
  ValueRef n = NewValue(ValueType::String);
  std::string all;
  for (int c = 0; c < 0x80; c++)
    all += static_cast<char>(c);
  n->SetString(all);
  for (JsonEscapeStyle style : {kJsonEscapeRaw, kJsonEscapeAscii, kJsonEscapeUtf8}) {
    std::string written;
    n->ToJson(false, style, true, written);
    EXPECT_EQ(Json::parse(written).get<std::string>(), all) << written;
  }
}

}  // namespace
}  // namespace lumic
