// The process's table of upload roots: replaced whole under a mutex when a plug-in changes,
// read without one by every request of a file server.
#include "plg/plgnet/upload_roots.h"

#include <memory>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/host_paths.h"
#include "ostrel/mutex.h"

namespace plg::plgnet {
namespace {

struct UploadRoot {
  const void* owner;
  std::string root;
};
using UploadRootList = std::vector<UploadRoot>;

struct UploadRootTable {
  ostrel::Mutex mu;  // serialises changes; readers take the snapshot
  ostrel::AtomicSnapshot<const UploadRootList> roots{std::make_shared<const UploadRootList>()};
};

UploadRootTable& TheUploadRoots() {
  static auto* table = new UploadRootTable;
  return *table;
}

// The table without the owner's entry, plus `root` when given.
void Replace(const void* owner, const std::string* root) {
  UploadRootTable& t = TheUploadRoots();
  ostrel::MutexLock lock(t.mu);
  auto next = std::make_shared<UploadRootList>();
  const auto roots = t.roots.Load();
  for (const UploadRoot& r : *roots) {
    if (r.owner != owner) next->push_back(r);
  }
  if (root != nullptr) next->push_back({owner, *root});
  t.roots.Store(std::move(next));
}

}  // namespace

void SetUploadRoot(const void* owner, std::string root) {
  Replace(owner, &root);
}

void DropUploadRoot(const void* owner) {
  Replace(owner, nullptr);
}

bool MeetsUploadRoot(std::string_view folder) {
  const auto roots = TheUploadRoots().roots.Load();
  if (roots->empty()) return false;
  const std::string real = ostrel::ResolveFolder(folder);
  for (const UploadRoot& r : *roots) {
    const std::string root = ostrel::ResolveFolder(r.root);
    if (ostrel::PathWithin(real, root) || ostrel::PathWithin(root, real)) return true;
  }
  return false;
}

}  // namespace plg::plgnet
