// JSON parse and write speed of the value tree in MB/s of input, and the memory a parsed tree
// holds, beside RapidJSON (the anchor: Document, Writer, PrettyWriter) doing the same work,
// nlohmann's ordered_json (memory) and simdjson's DOM parser (parse only, an upper bound).
// The corpora are those of bench/data and, when PEX_BENCH_CORPUS names a folder written by
// `bench/data/generate.py --out`, the large generated ones; bench/lumic/run.sh does both.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lumic/json.h"

namespace {

struct Corpus {
  std::string name;
  std::string text;
};

// The heap is not given back to the system between iterations (unless PEX_BENCH_PLAIN_MALLOC
// is set): a library whose freed memory sits at the top of the heap would otherwise pay fresh
// page faults in every iteration, which costs tens of microseconds each on some machines
// and says nothing about the library.
const bool heap_kept = [] {
  if (std::getenv("PEX_BENCH_PLAIN_MALLOC") != nullptr) return false;
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 26);
  return true;
}();

std::string ReadCorpus(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

std::vector<Corpus>& Corpora() {
  static std::vector<Corpus> all = [] {
    std::vector<Corpus> c;
    for (const char* name : {"config", "numbers", "cjk", "escapes"}) {
      std::string text = ReadCorpus(std::string(PEX_BENCH_DATA_DIR) + "/" + name + ".json");
      if (text.empty()) {
        std::fprintf(stderr, "missing corpus %s (run bench/data/generate.py)\n", name);
        std::exit(1);
      }
      c.push_back({name, std::move(text)});
    }
    const char* dir = std::getenv("PEX_BENCH_CORPUS");
    if (dir == nullptr) return c;
    for (const char* name :
         {"status_1m", "numbers_1m", "cjk_1m", "escapes_1m", "records_10k", "records_100k",
          "records_1m", "records_7m", "records_15m", "records_20m", "records_100m"}) {
      std::string text = ReadCorpus(std::string(dir) + "/" + name + ".json");
      if (!text.empty()) c.push_back({name, std::move(text)});
    }
    return c;
  }();
  return all;
}

const Corpus* FindCorpus(std::string_view name) {
  for (const Corpus& c : Corpora()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void Bytes(benchmark::State& state, const Corpus* c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->text.size()));
}

void ParseLumic(benchmark::State& state, const Corpus* c, bool pool) {
  for (auto _ : state) {
    auto [v, err] = lumic::NewValueFromJson(c->text, pool, false);
    if (err) state.SkipWithError(err->Error().c_str());
    benchmark::DoNotOptimize(v.get());
  }
  Bytes(state, c);
}

// RapidJSON's Document with its default flags: strings copied into its pool.
void ParseRapidjson(benchmark::State& state, const Corpus* c) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(c->text.data(), c->text.size());
    if (doc.HasParseError()) state.SkipWithError("rapidjson failed");
    benchmark::DoNotOptimize(&doc);
  }
  Bytes(state, c);
}

void ParseSimdjson(benchmark::State& state, const Corpus* c) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(c->text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  Bytes(state, c);
}

// The writers in both escape modes: ascii writes characters from U+0080 on as \u escapes.
void WriteLumic(benchmark::State& state, const Corpus* c, bool indent, bool ascii) {
  auto [v, err] = lumic::NewValueFromJson(c->text, true, false);
  if (err) std::abort();
  auto style = ascii ? lumic::kJsonEscapeAscii : lumic::kJsonEscapeUtf8;
  for (auto _ : state) {
    std::string out;  // a new buffer each time, as each reply has
    v->ToJson(indent, style, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  Bytes(state, c);
}

template <class Writer>
void WriteRapidjson(benchmark::State& state, const Corpus* c) {
  rapidjson::Document doc;
  doc.Parse(c->text.data(), c->text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer out;
    Writer writer(out);
    doc.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  Bytes(state, c);
}

using RjCompactUtf8 = rapidjson::Writer<rapidjson::StringBuffer>;
using RjCompactAscii =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>>;
using RjIndentUtf8 = rapidjson::PrettyWriter<rapidjson::StringBuffer>;
using RjIndentAscii =
    rapidjson::PrettyWriter<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>>;

// The compact writer after a large document was parsed and freed: the same speed as in a
// fresh process when nothing of that document's memory lingers in the writer's way.
void WriteAfterFree(benchmark::State& state, const Corpus* c, bool ascii) {
  const Corpus* big = FindCorpus("records_100m");
  if (big == nullptr) big = FindCorpus("records_20m");
  if (big != nullptr) {
    auto [v, err] = lumic::NewValueFromJson(big->text, true, false);
    benchmark::DoNotOptimize(v.get());
  }
  WriteLumic(state, c, false, ascii);
}

std::size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The bytes a parsed tree of ours holds in its cache, huge-page blocks included (those are
// mapped, not drawn from the heap).
std::size_t Held(const ostrel::Result<lumic::ValueRef>& r) {
  const lumic::NuboValue* root = r.value.get();
  if (root == nullptr || lumic::IsSharedKind(root->Type())) return 0;
  return lumic::ValueCache::Of(root)->Bytes();
}
template <class T>
std::size_t Held(const T&) {
  return 0;
}

// The memory a parsed tree holds, as a multiple of its input (x_input).
template <class Parse>
void Memory(benchmark::State& state, const Corpus* c, Parse parse) {
  // The pool's idle caches are taken out first, so the tree is made in fresh memory.
  std::vector<std::unique_ptr<lumic::CacheLease>> drained;
  for (int i = 0; i < 100; i++)
    drained.push_back(std::make_unique<lumic::CacheLease>(lumic::getCache()));
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t before = HeapInUse();
    auto held = parse(c->text);
    std::size_t after = HeapInUse();
    benchmark::DoNotOptimize(&held);
    std::size_t bytes = std::max(after - before, Held(held));
    state.counters["x_input"] = static_cast<double>(bytes) / static_cast<double>(c->text.size());
  }
}

// Only the large documents: the small ones measure the allocator, not the tree.
bool MemoryWorthMeasuring(const Corpus& c) {
  return c.text.size() >= 1000000;
}

int RegisterAll() {
  for (const Corpus& c : Corpora()) {
    const Corpus* p = &c;
    auto add = [&](const std::string& name, auto fn, auto... args) {
      return benchmark::RegisterBenchmark(name.c_str(), fn, p, args...);
    };
    add("parse/" + c.name + "/lumic_pool", ParseLumic, true);
    add("parse/" + c.name + "/lumic", ParseLumic, false);
    add("parse/" + c.name + "/rapidjson", ParseRapidjson);
    add("parse/" + c.name + "/simdjson", ParseSimdjson);
    for (bool ascii : {true, false}) {
      std::string mode = ascii ? "ascii" : "utf8";
      add("compact/" + c.name + "/lumic_" + mode, WriteLumic, false, ascii);
      add("compact/" + c.name + "/rapidjson_" + mode,
          ascii ? WriteRapidjson<RjCompactAscii> : WriteRapidjson<RjCompactUtf8>);
      add("indent/" + c.name + "/lumic_" + mode, WriteLumic, true, ascii);
      add("indent/" + c.name + "/rapidjson_" + mode,
          ascii ? WriteRapidjson<RjIndentAscii> : WriteRapidjson<RjIndentUtf8>);
    }
    if (!MemoryWorthMeasuring(c)) continue;
    add("memory/" + c.name + "/lumic", [](benchmark::State& s, const Corpus* cc) {
      Memory(s, cc, [](const std::string& t) { return lumic::NewValueFromJson(t, false, false); });
    })->Iterations(1);
    add("memory/" + c.name + "/rapidjson", [](benchmark::State& s, const Corpus* cc) {
      Memory(s, cc, [](const std::string& t) {
        auto doc = std::make_unique<rapidjson::Document>();
        doc->Parse(t.data(), t.size());
        return doc;
      });
    })->Iterations(1);
    add("memory/" + c.name + "/ordered_json", [](benchmark::State& s, const Corpus* cc) {
      Memory(s, cc, [](const std::string& t) { return nlohmann::ordered_json::parse(t); });
    })->Iterations(1);
  }
  // Stability of the writers: after a large document was freed (compare with the same
  // benchmark run alone in a fresh process).
  for (const char* name : {"cjk", "cjk_1m", "status_1m"}) {
    if (const Corpus* c = FindCorpus(name)) {
      for (bool ascii : {true, false}) {
        benchmark::RegisterBenchmark(
            (std::string("compact_after_free/") + name + (ascii ? "/lumic_ascii" : "/lumic_utf8"))
                .c_str(),
            WriteAfterFree, c, ascii);
      }
    }
  }
  return 0;
}

const int registered = RegisterAll();

}  // namespace
