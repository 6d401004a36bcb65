// Per-address rate limits of the console, in a bounded table of recently seen addresses.
#include "plg/plgnet/client_buckets.h"

#include <algorithm>
#include <functional>

namespace plg::plgnet {

void ClientBuckets::SetLimits(RateLimit all, RateLimit per_path) {
  const ostrel::MonoTime now = clock_.Mono();
  ostrel::MutexLock lock(mu_);
  const bool all_changed = all != all_;
  const bool per_changed = per_path != per_path_;
  all_ = all;
  per_path_ = per_path;
  if (all.n <= 0 && per_path.n <= 0) {
    index_.clear();
    clients_.clear();
  }
  for (Client& c : clients_) {
    if (all_changed) c.all = FullTokens(all, now);
    if (per_changed) c.paths.clear();
  }
}

ClientBuckets::Client& ClientBuckets::Find(std::string_view address, ostrel::MonoTime now) {
  if (auto it = index_.find(address); it != index_.end()) {
    clients_.splice(clients_.begin(), clients_, it->second);
    return *it->second;
  }
  if (clients_.size() >= kMaxClients) {
    index_.erase(clients_.back().address);
    clients_.pop_back();
  }
  clients_.push_front(Client{std::string(address), FullTokens(all_, now), {}});
  index_.emplace(clients_.front().address, clients_.begin());
  return clients_.front();
}

ClientBuckets::PathBucket& ClientBuckets::FindPath(Client& client, std::uint64_t hash,
                                                   ostrel::MonoTime now) {
  auto& paths = client.paths;
  for (auto it = paths.begin(); it != paths.end(); ++it) {
    if (it->path_hash == hash) {
      std::rotate(it, it + 1, paths.end());
      return paths.back();
    }
  }
  if (paths.size() >= kMaxPathsPerClient) paths.erase(paths.begin());
  paths.push_back(PathBucket{hash, FullTokens(per_path_, now)});
  return paths.back();
}

ClientBuckets::Verdict ClientBuckets::Take(std::string_view client, std::string_view path) {
  const ostrel::MonoTime now = clock_.Mono();
  ostrel::MutexLock lock(mu_);
  if (all_.n <= 0 && per_path_.n <= 0) return Verdict::kAdmitted;
  Client& c = Find(client, now);
  if (all_.n > 0 && !TakeToken(c.all, all_, now)) return Verdict::kAllRefused;
  if (per_path_.n > 0) {
    PathBucket& p = FindPath(c, std::hash<std::string_view>{}(path), now);
    if (!TakeToken(p.tokens, per_path_, now)) return Verdict::kPathRefused;
  }
  return Verdict::kAdmitted;
}

std::size_t ClientBuckets::Clients() const {
  ostrel::MutexLock lock(mu_);
  return clients_.size();
}

}  // namespace plg::plgnet
