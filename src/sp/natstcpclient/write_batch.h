// WriteBatch: while one lives on a thread, the writes that queueing on TCP links would start
// wait for its end and then go out together, one per link, spread over the I/O threads when
// there are many; so a read that becomes many publications costs each peer one write.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace sp::natstcpclient {

class Link;

class WriteBatch {
 public:
  // The first batch of a thread collects; a batch made inside it joins it.
  WriteBatch();
  // Writes what was collected (the first batch only).
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Writes what was collected so far.
  void Flush();
  // The batch collecting on this thread, or null.
  static WriteBatch* Current();
  void Add(std::shared_ptr<Link> link);

 private:
  static void WriteAll(const std::vector<std::shared_ptr<Link>>& links, std::size_t from,
                       std::size_t to);

  bool owner_ = false;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace sp::natstcpclient
