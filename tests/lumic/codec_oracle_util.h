// Helpers of the oracle tests: random trees of every node kind the binary codecs carry, a
// temporary folder, and Debian's python3 with a module, skipped outside CI when missing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "lumic/value.h"

namespace lumic::testing_util {

// Random trees: Objects with unique keys, Arrays, texts and byte strings across the header
// thresholds, integers of every width, doubles, dates, extensions (32-bit floats have no
// form in BSON or in Python's objects and are checked apart).
class RandomTree {
 public:
  RandomTree(std::uint64_t seed, bool bson) : rng_(seed), bson_(bson) {}

  ValueRef Document() {
    ValueRef root = NewValue(ValueType::Object);
    Fill(root.get(), ValueType::Object, 0);
    return root;
  }

 private:
  std::uint64_t Pick(std::uint64_t n) { return rng_() % n; }

  std::string Text(std::size_t max) {
    std::size_t len = Pick(4) == 0 ? Pick(max) : Pick(8);
    std::string s;
    for (std::size_t i = 0; i < len; i++)
      s.push_back(static_cast<char>('a' + Pick(26)));
    if (Pick(5) == 0) s += "é中";
    return s;
  }

  std::int64_t Integer() {
    int bits = static_cast<int>(Pick(64));
    std::int64_t v = static_cast<std::int64_t>(rng_() >> (63 - bits));
    return Pick(2) ? v : -v - 1;
  }

  void Fill(NuboValue* n, ValueType kind, int depth) {
    std::size_t count = depth > 3 ? Pick(3) : Pick(4) == 0 ? Pick(40) : Pick(6);
    for (std::size_t i = 0; i < count; i++) {
      NuboValue* child;
      ValueType k = Kind(depth);
      if (kind == ValueType::Object) {
        child = n->SetKey("k" + std::to_string(i) + Text(20), k);
      } else {
        child = n->SetIndex(-1, k);
      }
      Scalar(child, k, depth);
    }
  }

  ValueType Kind(int depth) {
    static constexpr ValueType kKinds[] = {
        ValueType::Object, ValueType::Array,  ValueType::String, ValueType::Int,
        ValueType::Int,    ValueType::Double, ValueType::Double, ValueType::DateTime,
        ValueType::Binary, ValueType::Ext,    ValueType::Null,   ValueType::True,
        ValueType::False};
    ValueType k = kKinds[Pick(std::size(kKinds))];
    if (depth > 4 && (k == ValueType::Object || k == ValueType::Array)) return ValueType::Int;
    return k;
  }

  void Scalar(NuboValue* n, ValueType k, int depth) {
    switch (k) {
      case ValueType::Object:
      case ValueType::Array:
        Fill(n, k, depth + 1);
        break;
      case ValueType::String:
        n->PutTextCopy(Text(300));
        break;
      case ValueType::Int:
        n->PutInt(Integer());
        break;
      case ValueType::Double:
        n->PutDouble(static_cast<double>(Integer()) / 1024.0);
        break;
      case ValueType::DateTime:
        // Whole milliseconds for BSON; any nanosecond for MessagePack.
        n->PutInt(bson_ ? Integer() / 1000000 * 1000000 : Integer());
        break;
      case ValueType::Binary:
        n->PutTextCopy(Text(300));
        break;
      case ValueType::Ext: {
        // MessagePack: a type from 0 to 127; BSON: a binary subtype other than 0 and 2.
        std::string bytes(1, static_cast<char>(bson_ ? 3 + Pick(5) : Pick(128)));
        bytes += Text(300);
        n->PutTextCopy(bytes);
        if (bson_) n->SetExtTypeByte(5);
        break;
      }
      default:
        break;
    }
  }

  std::mt19937_64 rng_;
  bool bson_;
};

inline void WriteFileBytes(const std::string& name, std::string_view bytes) {
  std::ofstream(name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Debian's python3 (where the Debian python modules live) when it can import the module;
// otherwise empty, and the test skips, or fails when CI=true.
inline std::string PythonWith(std::string_view module) {
  const char* py = "/usr/bin/python3";
  std::string probe = std::string(py) + " -c 'import " + std::string(module) + "' 2>/dev/null";
  if (::access(py, X_OK) == 0 && std::system(probe.c_str()) == 0) return py;
  return {};
}

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace lumic::testing_util

// Skips the test when Debian's python3 cannot import the module (fails under CI=true).
#define PEX_REQUIRE_PYTHON_MODULE(var, module)                                        \
  std::string var = ::lumic::testing_util::PythonWith(module);                        \
  if (var.empty()) {                                                                  \
    if (::lumic::testing_util::InCi()) FAIL() << "python3 module " module " missing"; \
    GTEST_SKIP() << "python3 module " module " missing (install python3-" module ")"; \
  }
