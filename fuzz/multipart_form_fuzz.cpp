// Fuzz target of the multipart form parser: any body either fails with an error or gives
// parts whose sizes match what they hand back, whatever block sizes the body arrives in.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "plg/plgnet/multipart.h"

namespace {

// Hands the body out in blocks of a fixed size, so every split point is tried.
class BlockReader final : public ostrel::Reader {
 public:
  BlockReader(std::string_view data, std::size_t block) : data_(data), block_(block) {}
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), block_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == data_.size() ? ostrel::ErrEOF() : nullptr};
  }

 private:
  std::string_view data_;
  std::size_t block_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the block size and the limits; the rest is the body.
  const std::uint8_t knobs = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  plg::plgnet::MultipartLimits limits;
  limits.max_memory = knobs & 0x0f;  // small, so parts spill to temporary files
  limits.max_value_bytes = 64 + (knobs & 0x30) * 4;
  limits.max_header_bytes = 32 + (knobs & 0xc0);
  limits.max_parts = 8;
  limits.max_body_bytes = (knobs & 1) ? static_cast<std::int64_t>(body.size()) : 0;
  BlockReader reader(body, 1 + (knobs % 7));
  auto [form, err] = plg::plgnet::ParseMultipartForm(reader, "XyZ", limits);
  if (err) {
    (void)err->Error();
    return 0;
  }
  for (const auto& part : form.files) {
    if (part.field.empty() || part.filename.empty()) std::abort();
    const int fd = ::memfd_create("copy", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    auto [n, cerr] = part.CopyTo(fd);
    if (cerr || n != part.size || ::lseek(fd, 0, SEEK_END) != part.size) std::abort();
    ::close(fd);
  }
  std::int64_t value_bytes = 0;
  for (const auto& [k, v] : form.values)
    value_bytes += static_cast<std::int64_t>(v.size());
  if (value_bytes > limits.max_value_bytes) std::abort();
  return 0;
}
