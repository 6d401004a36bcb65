// Ids come from getrandom so that a peer cannot predict a session id or upload name from
// earlier ones; the cycling draw is no secret and uses the process-wide generator.
#include "goutils/utils/randstr.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/random.h"

namespace goutils::utils {
namespace {

// n characters of the alphabet, each drawn uniformly: bytes that would favour the first
// letters are drawn again.
std::string SecureRandomText(int n, std::string_view alphabet) {
  if (n <= 0) return "";
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(n) + 16);
  while (out.size() < static_cast<std::size_t>(n)) {
    if (ostrel::Error err = ostrel::SecureRandom(buf)) {
      throw ostrel::Panic("secure random source: " + ostrel::ErrText(err));
    }
    for (std::uint8_t b : buf) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == static_cast<std::size_t>(n)) break;
    }
  }
  return out;
}

}  // namespace

std::string RandHexString(int n) {
  return SecureRandomText(n, "0123456789ABCDEF");
}

std::string RandKeyString(int n) {
  return SecureRandomText(n, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

VarList& VarList::RandVars(int n, const std::function<ostrel::Value(int)>& gen) {
  lst.clear();
  for (int i = 0; i < n; i++)
    lst.push_back(gen(i));
  return *this;
}

ostrel::Value VarList::GetValueCycle(std::int64_t n) const {
  if (lst.empty()) throw ostrel::Panic("GetValueCycle of an empty VarList");
  if (n < 0) n = ostrel::RandInt63n(10000);
  return lst[static_cast<std::size_t>(n % static_cast<std::int64_t>(lst.size()))];
}

std::shared_ptr<VarList> NewVarList() {
  return std::make_shared<VarList>();
}

std::array<std::uint8_t, 3> readMachineId() {
  std::array<std::uint8_t, 3> id{};
  char host[HOST_NAME_MAX + 1] = {};
  ostrel::Error host_err;
  if (gethostname(host, sizeof host - 1) != 0) {
    host_err = ostrel::NewError(std::string("gethostname: ") + std::strerror(errno));
  } else {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(host, std::strlen(host), md, &len, EVP_md5(), nullptr) == 1) {
      std::memcpy(id.data(), md, id.size());
      return id;
    }
    host_err = ostrel::NewError("md5 of the host name failed");
  }
  if (ostrel::Error err = ostrel::SecureRandom(id)) {
    throw ostrel::Panic(ostrel::Sprintf("cannot get hostname: %v; %v", host_err, err));
  }
  return id;
}

}  // namespace goutils::utils
