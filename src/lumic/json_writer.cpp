// The compact and the indented JSON writers. Both append to one buffer for the whole
// document, writing through a raw pointer into room reserved ahead.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "Tessaly/escape.h"
#include "Tessaly/numparse.h"
#include "lumic/json.h"
#include "ostrel/mutex.h"

namespace lumic {
namespace {

// A thread's buffer that writers fill before the text is appended to the caller's string in
// one piece: it keeps its room (up to kKeepRoom) for the next document, so writing neither
// grows a string step by step nor touches fresh memory each time. A thread that stops
// writing gives its room back at the next ReleaseIdleWriteBuffers.
constexpr std::size_t kKeepRoom = std::size_t{8} << 20;

struct WriteBuffer;

// The threads' buffers, for ReleaseIdleWriteBuffers; a buffer leaves it when its thread ends.
struct WriteBuffers {
  ostrel::Mutex mu;
  std::vector<WriteBuffer*> all PEX_GUARDED_BY(mu);
};

WriteBuffers& AllWriteBuffers() {
  static WriteBuffers* buffers = new WriteBuffers;  // never destroyed: threads end at exit
  return *buffers;
}

struct WriteBuffer {
  char* data = nullptr;
  std::size_t room = 0;
  // Held by a writer of the thread, or briefly by ReleaseIdleWriteBuffers.
  std::atomic<bool> busy{false};
  // Written with since ReleaseIdleWriteBuffers last looked (while busy).
  bool used = false;
  bool listed = false;
  WriteBuffer() = default;
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
  ~WriteBuffer() {
    if (listed) {
      WriteBuffers& buffers = AllWriteBuffers();
      ostrel::MutexLock lock(buffers.mu);
      std::erase(buffers.all, this);
    }
    std::free(data);
  }
};
thread_local WriteBuffer tl_write_buffer;

// Writes through a raw pointer into room reserved ahead; the text goes to the caller's
// string when the sink ends, unless it grew past the limit: then nothing does.
class JsonSink {
 public:
  explicit JsonSink(std::string& buf, std::size_t limit)
      : buf_(buf),
        wb_(tl_write_buffer.busy.exchange(true, std::memory_order_acquire) ? own_
                                                                           : tl_write_buffer),
        limit_(limit) {
    wb_.used = true;
    if (&wb_ == &tl_write_buffer && !wb_.listed) {
      WriteBuffers& buffers = AllWriteBuffers();
      ostrel::MutexLock lock(buffers.mu);
      buffers.all.push_back(&wb_);
      wb_.listed = true;
    }
    if (wb_.room < 256) Grow(256);
    p_ = wb_.data;
    end_ = wb_.data + wb_.room;
  }
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;
  ~JsonSink() {
    if (!Over()) buf_.append(wb_.data, static_cast<std::size_t>(p_ - wb_.data));
    if (wb_.room > kKeepRoom) {
      std::free(wb_.data);
      wb_.data = nullptr;
      wb_.room = 0;
    }
    wb_.busy.store(false, std::memory_order_release);
  }

  // A pointer with at least n bytes of room; hand the end of what was written to Commit.
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] {
      std::size_t used = static_cast<std::size_t>(p_ - wb_.data);
      Grow(std::max(wb_.room * 2, used + n));
      p_ = wb_.data + used;
      end_ = wb_.data + wb_.room;
    }
    return p_;
  }
  void Commit(char* end) { p_ = end; }
  void Put(char c) {
    Room(1);
    *p_++ = c;
  }
  void Put(std::string_view s) {
    Room(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // The text written so far is longer than the limit; the writers stop at the next member,
  // so the buffer grows at most one scalar past it.
  bool Over() const { return static_cast<std::size_t>(p_ - wb_.data) > limit_; }
  // CR LF and two spaces per level.
  void NewLine(int level) {
    std::size_t n = 2 + 2 * static_cast<std::size_t>(level);
    char* d = Room(n + 8);
    d[0] = '\r';
    d[1] = '\n';
    Spaces(d + 2, n - 2);
    p_ += n;
  }
  // n blanks at d, written eight at a time: the room holds eight more.
  static void Spaces(char* d, std::size_t n) {
    constexpr std::uint64_t kBlanks = 0x2020202020202020ULL;
    for (std::size_t i = 0; i < n; i += 8)
      std::memcpy(d + i, &kBlanks, 8);
  }

 private:
  void Grow(std::size_t room) {
    auto* data = static_cast<char*>(std::realloc(wb_.data, room));
    if (data == nullptr) throw std::bad_alloc();
    wb_.data = data;
    wb_.room = room;
  }

  std::string& buf_;
  WriteBuffer own_;  // when the thread's buffer is in use
  WriteBuffer& wb_;
  const std::size_t limit_;
  char* p_;
  char* end_;
};

tessaly::JsonEscapeMode ModeOf(JsonEscapeStyle style) {
  if (style == kJsonEscapeRaw) return tessaly::JsonEscapeMode::Raw;
  if (style == kJsonEscapeAscii) return tessaly::JsonEscapeMode::Ascii;
  return tessaly::JsonEscapeMode::Utf8;
}

class JsonWriter {
 public:
  JsonWriter(std::string& buf, JsonEscapeStyle style, bool date_ms,
             std::size_t limit = std::numeric_limits<std::size_t>::max())
      : out_(buf, limit), mode_(ModeOf(style)), date_ms_(date_ms) {}

  bool Over() const { return out_.Over(); }

  // Containers nested deeper than the reader accepts are written as null.
  static bool TooDeep(const NuboValue* n, int nest) {
    return nest >= kMaxJsonDepth &&
           (n->Type() == ValueType::Object || n->Type() == ValueType::Array);
  }

  void Compact(const NuboValue* n, int nest) {
    if (n == nullptr || TooDeep(n, nest)) {
      out_.Put("null");
      return;
    }
    if (n->Type() == ValueType::Object) {
      out_.Put('{');
      bool first = true;
      for (const strkv& kv : n->Pairs().strkvs()) {
        if (out_.Over()) return;
        if (!first) out_.Put(',');
        first = false;
        Key(kv.K.view());
        Compact(kv.V, nest + 1);
      }
      out_.Put('}');
    } else if (n->Type() == ValueType::Array) {
      out_.Put('[');
      bool first = true;
      for (const NuboValue* e : n->Elements()) {
        if (out_.Over()) return;
        if (!first) out_.Put(',');
        first = false;
        Compact(e, nest + 1);
      }
      out_.Put(']');
    } else {
      Scalar(n);
    }
  }

  void Indented(const NuboValue* n, int level, int nest) {
    if (n == nullptr || TooDeep(n, nest)) {
      out_.Put("null");
      return;
    }
    bool object = n->Type() == ValueType::Object;
    if (!object && n->Type() != ValueType::Array) {
      Scalar(n);
      return;
    }
    out_.Put(object ? '{' : '[');
    out_.NewLine(0);
    // Members after the first begin with a comma; each stands on its own line.
    auto member = [&](bool first) {
      if (out_.Over()) return false;
      if (first) {
        Indent(level + 1);
      } else {
        out_.Put(',');
        out_.NewLine(level + 1);
      }
      return true;
    };
    if (object) {
      bool first = true;
      for (const strkv& kv : n->Pairs().strkvs()) {
        if (!member(first)) return;
        first = false;
        Key(kv.K.view());
        Indented(kv.V, level + 1, nest + 1);
      }
    } else {
      bool first = true;
      for (const NuboValue* e : n->Elements()) {
        if (!member(first)) return;
        first = false;
        Indented(e, level + 1, nest + 1);
      }
    }
    out_.NewLine(level);
    out_.Put(object ? '}' : ']');
  }

 private:
  void Indent(int level) {
    auto n = 2 * static_cast<std::size_t>(level);
    char* d = out_.Room(n + 8);
    JsonSink::Spaces(d, n);
    out_.Commit(d + n);
  }

  void Quoted(std::string_view s) {
    char* d = out_.Room(tessaly::EscapedJsonRoom(s.size()) + 2);
    *d++ = '"';
    d = tessaly::EscapeJsonShort(d, s, mode_);
    *d++ = '"';
    out_.Commit(d);
  }

  void Key(std::string_view k) {
    char* d = out_.Room(tessaly::EscapedJsonRoom(k.size()) + 3);
    *d++ = '"';
    d = tessaly::EscapeJsonShort(d, k, mode_);
    *d++ = '"';
    *d++ = ':';
    out_.Commit(d);
  }

  void Hex(std::string_view bytes) {
    char* d = out_.Room(2 * bytes.size());
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
      *d++ = kDigits[b >> 4];
      *d++ = kDigits[b & 15];
    }
    out_.Commit(d);
  }

  // Byte strings: ObjectId and Decimal128 as the objects BSON tools write, anything else as
  // a string holding "Bin(" and the hexadecimal text of the first 12 bytes.
  void Bytes(const NuboValue* n) {
    std::string_view b = n->Binary();
    if (n->Type() == ValueType::Binary && (n->ExtType() == 7 || n->ExtType() == 19)) {
      bool oid = n->ExtType() == 7;
      out_.Put(oid ? "{\"$oid\":\"" : "{\"Decimal128\":\"");
      Hex(b.substr(0, oid ? 12 : 16));
      out_.Put("\"}");
      return;
    }
    out_.Put("\"Bin(");
    Hex(b.substr(0, 12));
    out_.Put(")\"");
  }

  void Scalar(const NuboValue* n) {
    switch (n->Type()) {
      case ValueType::String:
        Quoted(n->Text());
        return;
      case ValueType::RawString: {
        std::string_view t = n->Text();
        char* d = out_.Room(t.size() + 2);
        *d++ = '"';
        std::memcpy(d, t.data(), t.size());
        d += t.size();
        *d++ = '"';
        out_.Commit(d);
        return;
      }
      case ValueType::Int: {
        char* d = out_.Room(24);
        if (n->IsUnsigned()) {
          out_.Commit(std::to_chars(d, d + 24, static_cast<std::uint64_t>(n->IntSlot())).ptr);
        } else {
          out_.Commit(std::to_chars(d, d + 24, n->IntSlot()).ptr);
        }
        return;
      }
      case ValueType::Float:
        Number(static_cast<double>(n->FloatSlot()));
        return;
      case ValueType::Double:
        Number(n->DoubleSlot());
        return;
      case ValueType::DateTime:
        DateTime(n);
        return;
      case ValueType::Binary:
      case ValueType::Ext:
        Bytes(n);
        return;
      case ValueType::True:
        out_.Put("true");
        return;
      case ValueType::False:
        out_.Put("false");
        return;
      case ValueType::NaN:
        out_.Put("NaN");
        return;
      case ValueType::Inf:
        out_.Put("+Inf");
        return;
      default:
        out_.Put("null");
        return;
    }
  }

  // The shortest text without exponent that reads back as the value; from 2^63 on, where
  // those digits would read back as an integer, the shortest text with an exponent.
  void Number(double v) {
    char* d = out_.Room(tessaly::kFixedFloatRoom);
    if (std::fabs(v) >= 9223372036854775808.0 && std::isfinite(v)) {
      out_.Commit(std::to_chars(d, d + 32, v, std::chars_format::scientific).ptr);
      return;
    }
    out_.Commit(tessaly::PutShortestFixed(d, v));
  }

  void DateTime(const NuboValue* n) {
    if (date_ms_) {
      std::int64_t ms = n->UnixMilliSlot();
      char* d = out_.Room(40);
      std::memcpy(d, "\"/Date(", 7);
      d = std::to_chars(d + 7, d + 32, ms).ptr;
      std::memcpy(d, ")/\"", 3);
      out_.Commit(d + 3);
      return;
    }
    out_.Put('"');
    out_.Put(n->TimeSlot(ostrel::Location::Local()).Format("2006-01-02 15:04:05"));
    out_.Put('"');
  }

  JsonSink out_;
  tessaly::JsonEscapeMode mode_;
  bool date_ms_;
};

}  // namespace

std::string& Value2Json(const NuboValue* node, JsonEscapeStyle style, bool date_ms,
                        std::string& buf) {
  JsonWriter(buf, style, date_ms).Compact(node, 0);
  return buf;
}

std::string& formatValue(const NuboValue* node, JsonEscapeStyle style, bool date_ms,
                         std::string& buf, int depth) {
  JsonWriter(buf, style, date_ms).Indented(node, depth, 0);
  return buf;
}

std::string& Value2FormatJson(const NuboValue* node, JsonEscapeStyle style, bool date_ms,
                              std::string& buf) {
  return formatValue(node, style, date_ms, buf, 0);
}

bool Value2JsonWithin(const NuboValue* node, JsonEscapeStyle style, bool date_ms, bool indent,
                      std::size_t max_bytes, std::string& buf) {
  JsonWriter w(buf, style, date_ms, max_bytes);
  if (indent) {
    w.Indented(node, 0, 0);
  } else {
    w.Compact(node, 0);
  }
  return !w.Over();
}

std::string& NuboValue::ToJson(bool indent, std::uint8_t style, bool date_ms,
                               std::string& buf) const {
  return indent ? formatValue(this, style, date_ms, buf, 0) : Value2Json(this, style, date_ms, buf);
}

void ReleaseIdleWriteBuffers() {
  WriteBuffers& buffers = AllWriteBuffers();
  ostrel::MutexLock lock(buffers.mu);
  for (WriteBuffer* b : buffers.all) {
    // A buffer in use is looked at next time; its thread takes a buffer of its own meanwhile.
    if (b->busy.exchange(true, std::memory_order_acquire)) continue;
    if (!b->used) {
      std::free(b->data);
      b->data = nullptr;
      b->room = 0;
    }
    b->used = false;
    b->busy.store(false, std::memory_order_release);
  }
}

}  // namespace lumic
