// Byte strings of Binary and Ext nodes, and reading and writing them from and to files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumic/value.h"

namespace lumic {
namespace {

// "open name: no such file or directory", as the platform's file errors read.
ostrel::Error FileError(std::string_view op, const std::string& name, int err) {
  std::string text(std::strerror(err));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  std::string msg;
  msg.append(op).append(" ").append(name).append(": ").append(text);
  return ostrel::NewError(std::move(msg));
}

}  // namespace

std::string_view NuboValue::Binary() const {
  if (type_ == ValueType::Binary) return Text();
  if (type_ == ValueType::Ext) return Text().substr(std::min<std::size_t>(1, Text().size()));
  return {};
}

std::uint8_t NuboValue::BinExtType() const {
  if (type_ == ValueType::Ext && !Text().empty()) return static_cast<std::uint8_t>(Text()[0]);
  return 0;
}

void NuboValue::SetExtType(std::uint8_t type) {
  if (type_ != ValueType::Ext) return;
  std::string bytes(Text());
  if (bytes.empty()) bytes.resize(1);
  bytes[0] = static_cast<char>(type);
  PutTextCopy(bytes);
}

void NuboValue::SetBinary(std::string_view data, bool copy) {
  if (type_ == ValueType::Ext && Text().empty()) Reset(ValueType::Binary);
  if (type_ == ValueType::Binary) {
    if (copy) {
      PutTextCopy(data);
    } else {
      // The caller keeps the bytes alive: the node refers to them.
      ReleaseStorage(false);
      PutTextView(data);
    }
  } else if (type_ == ValueType::Ext) {
    std::string bytes;
    bytes.reserve(data.size() + 1);
    bytes += Text()[0];
    bytes.append(data);
    PutTextCopy(bytes);
  }
}

ostrel::Error NuboValue::SaveBinaryToFile(const std::string& name) const {
  if (type_ != ValueType::Binary && type_ != ValueType::Ext) return nullptr;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FileError("open", name, errno);
  std::string_view data = Binary();
  ostrel::Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = FileError("write", name, errno);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

ostrel::Error NuboValue::SetBinaryFromFile(const std::string& name) {
  if (type_ != ValueType::Binary && type_ != ValueType::Ext) return nullptr;
  auto [bytes, err] = ReadFile(name);
  if (err) return err;
  SetBinary(bytes, true);
  return nullptr;
}

ostrel::Result<std::string> ReadFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, FileError("open", name, errno)};
  struct stat st {};
  std::size_t size =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string out;
  out.resize(std::max<std::size_t>(size + 1, 512));
  std::size_t used = 0;
  ostrel::Error err;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = FileError("read", name, errno);
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return {std::move(out), err};
}

}  // namespace lumic
