// JSON parse and write speed of the value tree in MB/s of input, beside nlohmann's
// ordered_json (the same work) and simdjson's DOM parser (parse only, an upper bound).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "lumic/json.h"
#include "ostrel/format.h"

namespace {

struct Corpus {
  std::string name;
  std::string text;
};

std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(PEX_BENCH_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) {
    std::fprintf(stderr, "missing corpus file %s (run bench/data/generate.py)\n", name.c_str());
    std::exit(1);
  }
  return ss.str();
}

// About 1 MB of plug-in status reports, as the console's status pages send them.
std::string StatusList() {
  std::mt19937_64 rng(42);
  std::string out = "[";
  for (int i = 0; out.size() < (1 << 20); i++) {
    if (i) out += ',';
    out += ostrel::Sprintf(
        "{\"id\":\"plug-%d\",\"type\":\"plgs.zavvrs.cellpull\",\"online\":%t,\"recv\":%d,"
        "\"send\":%d,\"speed\":%.3f,\"uptime\":\"/Date(%d)/\",\"lastmsg\":\"[2024-05-06 "
        "07:08:09]connected to 10.0.%d.%d:2101\",\"sessions\":[%d,%d,%d],\"lat\":%.7f,"
        "\"lon\":%.7f}",
        i, rng() % 2 == 0, rng() % 100000000, rng() % 100000000,
        static_cast<double>(rng() % 1000000) / 7.0,
        1700000000000 + static_cast<long>(rng() % 10000000), i % 255, (i * 7) % 255, rng() % 100,
        rng() % 100, rng() % 100, static_cast<double>(rng() % 90000000) / 1e6,
        static_cast<double>(rng() % 180000000) / 1e6);
  }
  return out + "]";
}

std::vector<Corpus>& Corpora() {
  static std::vector<Corpus> all = [] {
    std::vector<Corpus> c;
    c.push_back({"config", ReadData("config.json")});
    c.push_back({"status1M", StatusList()});
    c.push_back({"numbers", ReadData("numbers.json")});
    c.push_back({"cjk", ReadData("cjk.json")});
    c.push_back({"escapes", ReadData("escapes.json")});
    return c;
  }();
  return all;
}

void ParseLumic(benchmark::State& state, const Corpus* c, bool pool) {
  for (auto _ : state) {
    auto [v, err] = lumic::NewValueFromJson(c->text, pool, false);
    if (err) state.SkipWithError(err->Error().c_str());
    benchmark::DoNotOptimize(v.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->text.size()));
}

void ParseNlohmann(benchmark::State& state, const Corpus* c) {
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(c->text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->text.size()));
}

void ParseSimdjson(benchmark::State& state, const Corpus* c) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(c->text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->text.size()));
}

// The writers as the system uses them: compact with \u escapes, indented with UTF-8 kept.
void WriteLumic(benchmark::State& state, const Corpus* c, bool indent) {
  auto [v, err] = lumic::NewValueFromJson(c->text, true, false);
  for (auto _ : state) {
    std::string out;  // a new buffer each time, as each reply has
    v->ToJson(indent, indent ? lumic::kJsonEscapeUtf8 : lumic::kJsonEscapeAscii, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->text.size()));
}

void WriteNlohmann(benchmark::State& state, const Corpus* c, bool indent) {
  auto j = nlohmann::ordered_json::parse(c->text);
  for (auto _ : state) {
    std::string out = indent ? j.dump(2) : j.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->text.size()));
}

int RegisterAll() {
  for (const Corpus& c : Corpora()) {
    const Corpus* p = &c;
    benchmark::RegisterBenchmark(("parse/" + c.name + "/lumic_pool").c_str(), ParseLumic, p, true);
    benchmark::RegisterBenchmark(("parse/" + c.name + "/lumic").c_str(), ParseLumic, p, false);
    benchmark::RegisterBenchmark(("parse/" + c.name + "/nlohmann").c_str(), ParseNlohmann, p);
    benchmark::RegisterBenchmark(("parse/" + c.name + "/simdjson").c_str(), ParseSimdjson, p);
    benchmark::RegisterBenchmark(("compact/" + c.name + "/lumic").c_str(), WriteLumic, p, false);
    benchmark::RegisterBenchmark(("compact/" + c.name + "/nlohmann").c_str(), WriteNlohmann, p,
                                 false);
    benchmark::RegisterBenchmark(("indent/" + c.name + "/lumic").c_str(), WriteLumic, p, true);
    benchmark::RegisterBenchmark(("indent/" + c.name + "/nlohmann").c_str(), WriteNlohmann, p,
                                 true);
  }
  return 0;
}

const int registered = RegisterAll();

}  // namespace
