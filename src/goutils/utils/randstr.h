// Random texts used as ids (from the system's secure source), lists of values drawn from in
// turn or at random, and the three bytes that identify this machine.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/value.h"

namespace goutils::utils {

// n characters of "0123456789ABCDEF", from the secure random source.
std::string RandHexString(int n);
// n characters of "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", from the secure random source.
std::string RandKeyString(int n);

// A list of values that its owner fills before sharing it for reading; not locked.
class VarList {
 public:
  // Replaces the list with gen(0) .. gen(n - 1); returns this list.
  VarList& RandVars(int n, const std::function<ostrel::Value(int)>& gen);
  // The element at index n modulo the length; a negative n draws the index from the
  // process-wide pseudo-random generator. Throws Panic on an empty list.
  ostrel::Value GetValueCycle(std::int64_t n = -1) const;

  ostrel::List lst;
};

std::shared_ptr<VarList> NewVarList();

// The first three bytes of the MD5 digest of the host name, or three secure random bytes
// when the host name cannot be read; throws Panic when neither can be read.
std::array<std::uint8_t, 3> readMachineId();

}  // namespace goutils::utils
