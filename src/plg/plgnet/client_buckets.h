// The console's rate limits kept per client address: a bucket for all of an address's
// requests and one per path, so a client that floods spends only its own tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "plg/plgnet/token_bucket.h"

namespace plg::plgnet {

// Holds at most kMaxClients addresses and kMaxPathsPerClient path buckets per address; past
// either bound the least recently used one is forgotten. A forgotten bucket comes back full,
// so forgetting never refuses anyone: it can only give an address back tokens, and its
// all-requests bucket still bounds it.
class ClientBuckets {
 public:
  static constexpr std::size_t kMaxClients = 4096;
  static constexpr std::size_t kMaxPathsPerClient = 16;

  enum class Verdict { kAdmitted, kAllRefused, kPathRefused };

  explicit ClientBuckets(ostrel::Clock& clock) : clock_(clock) {}

  // The limits of every address's requests and of each of its paths (N of 0 or less: none).
  // A changed limit gives every address a full bucket of it; an unchanged one keeps the
  // tokens used.
  void SetLimits(RateLimit all, RateLimit per_path);
  // Takes a token from the address's all-requests bucket and then from its bucket of the
  // path; the first that has none refuses the request. Makes no entry while both limits
  // are off.
  Verdict Take(std::string_view client, std::string_view path);
  std::size_t Clients() const;

 private:
  struct PathBucket {
    std::uint64_t path_hash = 0;  // paths are not kept: a collision only shares a bucket
    TokenState tokens;
  };
  struct Client {
    std::string address;
    TokenState all;
    std::vector<PathBucket> paths;  // least recently used first
  };
  using ClientList = std::list<Client>;

  Client& Find(std::string_view address, ostrel::MonoTime now) PEX_REQUIRES(mu_);
  PathBucket& FindPath(Client& client, std::uint64_t hash, ostrel::MonoTime now) PEX_REQUIRES(mu_);

  ostrel::Clock& clock_;
  mutable ostrel::Mutex mu_;
  RateLimit all_ PEX_GUARDED_BY(mu_);
  RateLimit per_path_ PEX_GUARDED_BY(mu_);
  ClientList clients_ PEX_GUARDED_BY(mu_);  // most recently used first
  // Keys view the addresses held in `clients_`, whose nodes never move.
  std::unordered_map<std::string_view, ClientList::iterator> index_ PEX_GUARDED_BY(mu_);
};

}  // namespace plg::plgnet
