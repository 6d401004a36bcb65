// The registry of the host's secret files and the checks on open descriptors.
#include "ostrel/secret_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "ostrel/mutex.h"

namespace ostrel {
namespace {

// A registered name: a whole file name (empty suffix and exact) or a prefix and suffix.
struct SecretName {
  std::string dir;  // absolute
  std::string prefix;
  std::string suffix;
  bool exact = false;
};

Mutex secrets_mu;
std::vector<SecretName>& SecretNames() PEX_REQUIRES(secrets_mu) {
  static auto* names = new std::vector<SecretName>;
  return *names;
}

std::vector<SecretName> Snapshot() {
  MutexLock lock(secrets_mu);
  return SecretNames();
}

std::string Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string(path);
  std::string out(cwd);
  if (!path.empty() && path != ".") out += "/" + std::string(path);
  return out;
}

void Add(SecretName name) {
  MutexLock lock(secrets_mu);
  for (const auto& n : SecretNames()) {
    if (n.dir == name.dir && n.prefix == name.prefix && n.suffix == name.suffix &&
        n.exact == name.exact) {
      return;
    }
  }
  SecretNames().push_back(std::move(name));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool NameMatches(const SecretName& n, std::string_view name) {
  if (n.exact) return name == n.prefix;
  if (!name.starts_with(n.prefix)) return false;
  std::string_view rest = name.substr(n.prefix.size());
  for (std::string_view companion : {"", "-wal", "-journal", "-shm"}) {
    if (rest.ends_with(companion) &&
        rest.substr(0, rest.size() - companion.size()).ends_with(n.suffix)) {
      return true;
    }
  }
  return false;
}

// Whether the folder (by its status) with the entry name holds a registered name.
bool SecretIn(const std::vector<SecretName>& names, const struct stat& dir, std::string_view name) {
  for (const auto& n : names) {
    struct stat st {};
    if (::stat(n.dir.c_str(), &st) == 0 && SameFile(st, dir) && NameMatches(n, name)) return true;
  }
  return false;
}

}  // namespace

void AddSecretFile(std::string_view path) {
  const std::string abs = Absolute(path);
  const std::size_t slash = abs.rfind('/');
  Add({slash == 0 ? "/" : abs.substr(0, slash), abs.substr(slash + 1), "", true});
}

void AddSecretFilePattern(std::string_view dir, std::string_view prefix, std::string_view suffix) {
  Add({Absolute(dir), std::string(prefix), std::string(suffix), false});
}

bool IsSecretFile(int fd) {
  const std::vector<SecretName> names = Snapshot();
  if (names.empty()) return false;
  struct stat self {};
  if (::fstat(fd, &self) != 0) return true;  // what cannot be told apart is refused
  for (const auto& n : names) {
    if (!n.exact) continue;
    struct stat st {};
    const std::string path = n.dir + "/" + n.prefix;
    if (::stat(path.c_str(), &st) == 0 && SameFile(st, self)) return true;
  }
  // The real path of the descriptor names its folder and its own name after every link.
  char real[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(proc.c_str(), real, sizeof real - 1);
  if (len <= 0) return true;
  const std::string_view path(real, static_cast<std::size_t>(len));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return true;
  struct stat dir {};
  const std::string parent = slash == 0 ? "/" : std::string(path.substr(0, slash));
  if (::stat(parent.c_str(), &dir) != 0) return true;
  return SecretIn(names, dir, path.substr(slash + 1));
}

bool IsSecretEntry(int dirfd, std::string_view name) {
  const std::vector<SecretName> names = Snapshot();
  if (names.empty()) return false;
  struct stat dir {};
  if (::fstat(dirfd, &dir) != 0) return true;
  if (SecretIn(names, dir, name)) return true;
  // An existing entry may be another name (a hard link) of a secret file.
  const std::string entry(name);
  const int fd = ::openat(dirfd, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool secret = IsSecretFile(fd);
  ::close(fd);
  return secret;
}

}  // namespace ostrel
