// The YAML reader of the value tree: a line-oriented subset (block mappings and sequences,
// comments, plain scalars, anchors, aliases and "<<" merge keys) read by indentation alone.
#include <memory>
#include <unordered_map>

#include "Tessaly/numparse.h"
#include "lumic/value.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"

namespace lumic {
namespace {

// Spaces, carriage returns and line feeds; tabs stay.
std::string_view spaceTrim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

struct YamlKv {
  std::string_view key;
  std::string_view value;
  bool pair = false;
};

// Splits at the first colon when it ends the text or a space follows it (splitKv).
YamlKv splitKv(std::string_view text) {
  text = spaceTrim(text);
  YamlKv kv{text, {}, false};
  std::size_t c = text.find(':');
  if (c == std::string_view::npos) return kv;
  if (c + 1 == text.size()) return {spaceTrim(text.substr(0, c)), {}, true};
  if (text[c + 1] == ' ')
    return {spaceTrim(text.substr(0, c)), spaceTrim(text.substr(c + 2)), true};
  return kv;
}

// An entry of the stack of open nodes (yamlNode).
struct yamlNode {
  bool isMapArrayNode = false;  // opened by a mapping on an item line
  std::int64_t spaceCount = -1;
  NuboValue* v = nullptr;
};

class yamlParser {
 public:
  yamlParser() {
    fParsingValues.reserve(32);
    useageValues.reserve(32);
  }

  ostrel::Error Read(std::string_view text, NuboValue* root) {
    parseData = text;
    this->root = root;
    fparentCache = root->ValueCache();
    fParsingValues.push_back({false, -1, root});
    // Aliases copy nodes: a few nested ones could otherwise blow a small text up without end.
    copy_budget_ = 64 * text.size() + kCopyBase;
    parse();
    return std::move(err_);
  }

  // Drops everything the parser refers to, so that no tree stays reachable from the pool
  // (freeyamlParser).
  void Release() {
    parseData = {};
    root = nullptr;
    fparentCache = nullptr;
    fParsingValues.clear();
    useageValues.clear();
    keep_.clear();
    err_ = nullptr;
    ifFirstObjEle = false;
    lastSpaceCount = -1;
  }

 private:
  bool Bad(std::string_view text) {
    err_ = ostrel::Errorf("无效的Yaml格式：%s", text);
    return false;
  }

  // Nodes allocated by themselves can drop out of the tree while the parser still refers to
  // them (a node reset to another kind drops its children): they are held until the end.
  NuboValue* Keep(NuboValue* n) {
    if (fparentCache == nullptr && n != root && n != nullptr && !n->ReadOnly())
      keep_.emplace_back(n);
    return n;
  }

  bool Push(bool map_item, std::int64_t spaces, NuboValue* n, std::string_view line) {
    if (fParsingValues.size() > static_cast<std::size_t>(kMaxDepth)) return Bad(line);
    fParsingValues.push_back({map_item, spaces, Keep(n)});
    return true;
  }

  void Pop() {
    if (fParsingValues.size() > 1) fParsingValues.pop_back();  // the root stays
  }

  void parse() {
    std::string_view text = parseData;
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (!parseLine(line)) return;
    }
  }

  bool parseLine(std::string_view line) {
    if (line.size() < 2) return true;
    std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) return true;
    std::string_view content = line.substr(indent);
    if (spaceTrim(content).empty()) return true;  // blanks before a CR line end
    if (content[0] == '#') return true;
    std::size_t hash = content.find(" #", 2);
    if (hash != std::string_view::npos) content = content.substr(0, hash);
    auto I = static_cast<std::int64_t>(indent);

    std::int64_t R = lastSpaceCount;
    if (ifFirstObjEle && fParsingValues.back().isMapArrayNode) R += 2;
    if (I < R) {
      Pop();
      Pop();
      while (fParsingValues.size() > 1 && fParsingValues.back().spaceCount >= I)
        Pop();
    } else if (I == R) {
      Pop();
    }
    bool ok = content[0] == '-' ? parseArray(content.substr(1), I) : parseObject(content, I);
    lastSpaceCount = I;
    return ok;
  }

  NuboValue* Anchor(std::string_view name) const {
    auto it = useageValues.find(std::string(name));
    return it == useageValues.end() ? nullptr : it->second;
  }
  void Bind(std::string_view name, NuboValue* n) { useageValues[std::string(name)] = Keep(n); }

  // The alias name after "*": up to the first space.
  static std::string_view AliasName(std::string_view v) {
    return v.substr(
        1, v.find(' ') == std::string_view::npos ? std::string_view::npos : v.find(' ') - 1);
  }

  // Charges a copy of src to the budget of copied bytes (a node counts as 64 bytes plus its
  // text, a pair also its key); false when the copy would go beyond it or beyond the depth.
  bool ChargeCopy(const NuboValue* src, int depth) {
    std::size_t cost = 64 + (src ? src->Text().size() : 0);
    if (depth > kMaxDepth || copy_budget_ < cost) return false;
    copy_budget_ -= cost;
    if (src == nullptr) return true;
    if (src->Type() == ValueType::Object) {
      for (const strkv& kv : src->Pairs().strkvs()) {
        if (copy_budget_ < kv.K.view().size()) return false;
        copy_budget_ -= kv.K.view().size();
        if (!ChargeCopy(kv.V, depth + 1)) return false;
      }
    } else if (src->Type() == ValueType::Array) {
      for (const NuboValue* e : src->Elements()) {
        if (!ChargeCopy(e, depth + 1)) return false;
      }
    }
    return true;
  }

  // Turns n into a copy of src drawn from the parser's cache; src may be n itself or contain
  // it. Not CopyFrom: that draws an Array's copies outside the cache, where nodes that the
  // anchors and the stack refer to could go while the parser still holds them.
  bool CopyInto(NuboValue* n, const NuboValue* src, std::string_view line) {
    if (!ChargeCopy(src, 0)) return Bad(line);
    NuboValue* copy = clone(src, fparentCache);
    ValueRef hold;
    if (fparentCache == nullptr) hold = ValueRef(copy);
    n->Reset(copy->Type());
    n->ShareFrom(*copy);
    return true;
  }

  // A scalar into n (parseStringValue).
  bool parseStringValue(NuboValue* n, std::string_view text, bool anchors, std::string_view line) {
    if (text == "true" || text == "false") {
      n->Reset(text == "true" ? ValueType::True : ValueType::False);
      return true;
    }
    double d;
    if (tessaly::TryParseFloat(text, d)) {
      n->SetDouble(d);
      return true;
    }
    if (!text.empty() && ((text.front() == '{' && text.back() == '}') ||
                          (text.front() == '[' && text.back() == ']'))) {
      return true;  // flow collections are not read
    }
    if (!text.empty() && text[0] == '&' && anchors) {
      std::size_t sp = text.find(' ');
      if (sp == std::string_view::npos) {
        n->SetString({});
        return true;
      }
      Bind(text.substr(1, sp - 1), n);
      std::string_view rest = spaceTrim(text.substr(sp + 1));
      if (rest.empty()) {
        n->SetString({});
        return true;
      }
      return parseStringValue(n, rest, false, line);
    }
    if (!text.empty() && text[0] == '*') {
      if (const NuboValue* a = Anchor(AliasName(text))) return CopyInto(n, a, line);
    }
    n->SetString(text);
    return true;
  }

  // The merge key (mergeObject): 1 applied, 0 not applied, -1 an error.
  int mergeObject(const YamlKv& kv, NuboValue* t, std::int64_t I, std::string_view line) {
    if (kv.key != "<<") return 0;
    if (kv.value.empty()) return Bad(line), -1;
    if (kv.value[0] != '*') return 0;
    const NuboValue* a = Anchor(AliasName(kv.value));
    if (a == nullptr || a->Type() != ValueType::Object) return 0;
    if (!ChargeCopy(a, 0)) return Bad(line), -1;
    if (t->Type() != ValueType::Object) t->Reset(ValueType::Object);
    t->AddFrom(a, fparentCache);  // the anchored node may be t itself
    return Push(false, I, t, line) ? 1 : -1;
  }

  // A String child under the key parsed from v, or an empty Object child when v is empty.
  NuboValue* KeyChild(NuboValue* t, const YamlKv& kv, std::string_view line) {
    if (kv.value.empty()) return t->SetKeyCached(kv.key, ValueType::Object, fparentCache);
    NuboValue* c = t->SetKeyCached(kv.key, ValueType::String, fparentCache);
    return parseStringValue(c, kv.value, true, line) ? c : nullptr;
  }

  // A key line (parseObject).
  bool parseObject(std::string_view content, std::int64_t I) {
    const yamlNode& top = fParsingValues.back();
    NuboValue* t = top.v;
    std::int64_t Q = lastSpaceCount;
    if (ifFirstObjEle && top.isMapArrayNode) Q += 2;
    ifFirstObjEle = false;
    YamlKv kv = splitKv(content);

    if (I == Q) {  // a sibling
      if (!kv.pair || kv.key.empty()) return Bad(content);
      int m = mergeObject(kv, t, I, content);
      if (m != 0) return m > 0;
      NuboValue* c = KeyChild(t, kv, content);
      return c != nullptr && Push(false, I, c, content);
    }
    if (I > Q) {  // deeper
      if (kv.key.empty()) {
        if (t->Type() == ValueType::Object || t->Type() == ValueType::Array) return Bad(content);
        std::string text = t->StringDef({});
        text.append(" :").append(kv.value);
        t->SetString(text);
        return true;
      }
      if (t->Type() != ValueType::Object) t->Reset(ValueType::Object);
      int m = mergeObject(kv, t, I, content);
      if (m != 0) return m > 0;
      std::string_view v = kv.value;
      NuboValue* c;
      if (!v.empty() && v[0] == '&') {
        std::size_t sp = v.find(' ');
        std::string_view name = v.substr(1);
        std::string_view rest;
        if (sp != std::string_view::npos && sp != 1) {
          name = v.substr(1, sp - 1);
          rest = spaceTrim(v.substr(sp + 1));
        }
        if (rest.empty()) {
          c = t->SetKeyCached(kv.key, ValueType::Object, fparentCache);
        } else {
          c = t->SetKeyCached(kv.key, ValueType::String, fparentCache);
          if (!parseStringValue(c, rest, true, content)) return false;
        }
        Bind(name, c);
      } else if (!v.empty() && v[0] == '*') {
        if (const NuboValue* a = Anchor(v.substr(1))) {  // the whole rest names the anchor
          if (!ChargeCopy(a, 0)) return Bad(content);
          c = clone(a, fparentCache);
          t->SetKeyValue(kv.key, c);
        } else {
          c = t->SetKeyCached(kv.key, ValueType::String, fparentCache);
          c->SetString(v);
        }
      } else {
        c = KeyChild(t, kv, content);
        if (c == nullptr) return false;
      }
      return Push(false, I, c, content);
    }
    // back out
    if (!kv.pair || kv.key.empty() || t->Type() != ValueType::Object) return Bad(content);
    if (!kv.value.empty()) {
      int m = mergeObject(kv, t, I, content);
      if (m != 0) return m > 0;
    }
    NuboValue* c = KeyChild(t, kv, content);
    return c != nullptr && Push(false, I, c, content);
  }

  // An item line (parseArray); text is what follows the dash.
  bool parseArray(std::string_view text, std::int64_t I) {
    if (!text.empty() && text[0] != ' ' && lastSpaceCount >= I) return Bad(text);
    std::string_view a = spaceTrim(text);
    NuboValue* t = fParsingValues.back().v;
    if (t->Type() == ValueType::Object) t->Reset(ValueType::Array);
    if (t->Type() != ValueType::Array) {
      if (!a.empty()) {
        std::string joined = t->StringDef({});
        joined.append(" ").append(a);
        t->SetString(joined);
      }
      return true;
    }
    NuboValue* e = t->SetIndexCached(t->Count(), a.empty() ? ValueType::Array : ValueType::String,
                                     fparentCache);
    if (!Push(false, I, e, a)) return false;
    if (a.empty()) return true;
    YamlKv kv = splitKv(a);
    if (!kv.pair) return parseStringValue(e, a, true, a);
    if (kv.key.empty()) return Bad(a);
    e->Reset(ValueType::Object);
    fParsingValues.back().isMapArrayNode = true;
    ifFirstObjEle = true;
    NuboValue* c;
    if (kv.value.empty()) {
      c = e->SetKeyCached(kv.key, ValueType::Null, fparentCache);
    } else {
      c = e->SetKeyCached(kv.key, ValueType::String, fparentCache);
      if (!parseStringValue(c, kv.value, true, a)) return false;
    }
    return Push(true, I, c, a);
  }

  bool ifFirstObjEle = false;
  std::int64_t lastSpaceCount = -1;
  NuboValue* root = nullptr;
  ValueCache* fparentCache = nullptr;
  std::string_view parseData;
  std::vector<yamlNode> fParsingValues;
  std::unordered_map<std::string, NuboValue*> useageValues;  // anchors
  std::vector<ValueRef> keep_;
  static constexpr std::size_t kCopyBase = std::size_t{1} << 18;
  std::size_t copy_budget_ = 0;
  ostrel::Error err_;
};

// Parsers are reused; the pool keeps a few idle ones.
class YamlParserPool {
 public:
  std::unique_ptr<yamlParser> Take() {
    ostrel::MutexLock lock(mu_);
    if (idle_.empty()) return std::make_unique<yamlParser>();
    auto p = std::move(idle_.back());
    idle_.pop_back();
    return p;
  }
  void Give(std::unique_ptr<yamlParser> p) {
    p->Release();
    ostrel::MutexLock lock(mu_);
    if (idle_.size() < kIdleMax) idle_.push_back(std::move(p));
  }

 private:
  static constexpr std::size_t kIdleMax = 16;
  ostrel::Mutex mu_;
  std::vector<std::unique_ptr<yamlParser>> idle_ PEX_GUARDED_BY(mu_);
};

YamlParserPool& YamlPool() {
  static auto* pool = new YamlParserPool;  // never destroyed: parsers may return at exit
  return *pool;
}

}  // namespace

ostrel::Error NuboValue::LoadFromYaml(std::string_view data) {
  if (ReadOnly()) return nullptr;
  std::string copy;
  std::string_view input = BeginLoad(data, copy, false);
  std::size_t i = input.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return nullptr;
  Reset(input[i] == '-' ? ValueType::Array : ValueType::Object);
  auto parser = YamlPool().Take();
  ostrel::Error err = parser->Read(input.substr(i), this);
  YamlPool().Give(std::move(parser));
  return err;
}

}  // namespace lumic
