// Bounded reads of the utility plug-ins' data files.
#include "plg/plgutils/data_file.h"

#include <fstream>

#include "ostrel/format.h"

namespace plg::plgutils {

ostrel::Result<std::string> ReadDataFile(const std::string& file_name, std::int64_t max_bytes) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return {{}, ostrel::NewError(ostrel::Sprintf("open %s: 无法打开文件", file_name))};
  std::string text;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    // Checked before growing, so an endless file stops at the bound.
    if (static_cast<std::int64_t>(text.size() + in.gcount()) > max_bytes) {
      return {{}, ostrel::NewError(ostrel::Sprintf("%s: 文件超过%d字节", file_name, max_bytes))};
    }
    text.append(block, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return {{}, ostrel::NewError(ostrel::Sprintf("read %s: 读取失败", file_name))};
  return {std::move(text), nullptr};
}

}  // namespace plg::plgutils
