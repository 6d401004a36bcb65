// The JSON batch packer: batch texts and sizes, the queue limit, the output topic and the
// status answers.
#include "plg/plgutils/json_pack_plg.h"

#include <gtest/gtest.h>

#include <mutex>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/factory/factory.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgutils/register.h"
#include "test_doc.h"

namespace plg::plgutils {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;

// An output peer that keeps what reaches it.
class PackSink final : public plgbase::PlgBase, public plgbase::IDispatchData {
 public:
  using PlgBase::PlgBase;
  ostrel::Error DispatchData(std::string_view topic, const Value&, const Value& data,
                             const Value&) override {
    std::lock_guard lock(mu);
    got.emplace_back(std::string(topic),
                     data.kind() == ostrel::Kind::String ? data.AsString() : "<not text>");
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> Take() {
    std::lock_guard lock(mu);
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
};

void RegisterTypes() {
  plgbase::RegisterPlgBase();
  RegisterPlgUtils();
  static std::once_flag once;
  std::call_once(once, [] {
    (void)ostrel::factory::RegisterCreateFunc("test.pack.sink", [](const ostrel::Args& args) {
      return ostrel::Result<Value>{Value(std::make_shared<PackSink>(plgbase::PlugIdFromArgs(args))),
                                   nullptr};
    });
  });
}

template <class T>
std::shared_ptr<T> Load(const std::string& json) {
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(json);
  EXPECT_FALSE(loaded.err) << json;
  return std::dynamic_pointer_cast<T>(loaded.obj);
}

// The time of a batch is the only part that changes from run to run.
std::string WithoutTime(const std::string& batch) {
  const std::size_t end = batch.find(", ");
  if (!batch.starts_with("{\"t\":") || end == std::string::npos) return batch;
  return "{\"t\":T" + batch.substr(end);
}

std::shared_ptr<SuperValue> SharedDoc(const std::string& json) {
  return std::make_shared<SuperValue>(testing::Doc(json));
}

TEST(JsonPackPlgTest, BatchTextKeepsItsExactSpacing) {
  EXPECT_EQ(JsonPackBatchText(1700000000, 2, "a\"b", "{\"x\":1},\n{\"y\":2}"),
            "{\"t\":1700000000, \"n\":2, \"topic\":\"a\\\"b\",\"list\":[{\"x\":1},\n{\"y\":2}]}");
}

TEST(JsonPackPlgTest, RunSendsBatchesInPushOrderToThePrefixedTopic) {
  RegisterTypes();
  auto sink = Load<PackSink>(R"({"id":"pack-sink","type":"test.pack.sink","conf":{}})");
  auto pack = Load<JsonPackPlg>(
      R"({"id":"packer","type":"utils.json.pack","conf":{"pack-max-num":2,"interval-secs":3600,)"
      R"("output":{"id":"pack-sink","topic":"out/t","topic-prefix":"pre/"}}})");
  ASSERT_TRUE(sink && pack);
  EXPECT_EQ(pack->DoStatusRequestRequest({Value(R"({"type":1})")}), Value(""));

  ASSERT_FALSE(pack->DispatchData("any", Value(), Value(SharedDoc(R"({"k":"中文"})")), Value()));
  EXPECT_EQ(pack->Pub("any", 0, {Value("not json")}), 0);
  ASSERT_FALSE(pack->DispatchData("", Value(), Value(SharedDoc(R"([1,2])")), Value()));
  // Neither numbers nor bytes are items, and they are not counted as refused.
  ASSERT_FALSE(pack->DispatchData("", Value(), Value(5), Value()));
  EXPECT_EQ(pack->Pub("", 0, {Value(ostrel::Bytes::Own("raw"))}), 0);
  EXPECT_EQ(pack->CacheSize(), 3);

  pack->RunBatches();
  auto got = sink->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "pre/out/t");
  EXPECT_EQ(WithoutTime(got[0].second),
            "{\"t\":T, \"n\":2, \"topic\":\"out/t\",\"list\":[{\"k\":\"中文\"},\nnot json]}");
  EXPECT_EQ(WithoutTime(got[1].second), "{\"t\":T, \"n\":1, \"topic\":\"out/t\",\"list\":[[1,2]]}");
  EXPECT_EQ(pack->LastOutput(), got[1].second);
  EXPECT_EQ(pack->PushFailNum(), 0);

  auto status = pack->DoStatusRequestRequest({Value(R"({"type":99})")}).As<SuperValue>();
  ASSERT_TRUE(status);
  std::vector<std::string> keys;
  status->Range([&](std::string_view key, SuperValue&) {
    keys.emplace_back(key);
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"cacheSize", "cacheMaxSize", "cachePushFail",
                                            "interval", "outputmsg", "output", "now"}));
  EXPECT_EQ(status->StringByName("interval", ""), "1时");
  EXPECT_TRUE(status->StringByName("outputmsg", "").find("]处理完成, 耗时:") != std::string::npos);

  plgbase::PlgLoadCloseConfEx("packer", 0);
  ASSERT_FALSE(pack->DispatchData("", Value(), Value("late"), Value()));
  EXPECT_EQ(pack->CacheSize(), 0) << "a closed packer takes nothing";
  plgbase::PlgLoadCloseConfEx("pack-sink", 0);
}

TEST(JsonPackPlgTest, QueueLimitAndBatchSizeSettings) {
  RegisterTypes();
  struct Case {
    const char* conf;
    int pushes;
    int queued;
    int refused;
    std::vector<int> batch_sizes;
  };
  const Case cases[] = {
      // The limit is tested before each push, so maxcache + 1 items get in.
      {R"("maxcache":2)", 4, 3, 1, {3}},
      {R"("maxcache":0,"pack-max-num":0)", 2, 1, 1, {1}},
      {R"("pack-max-num":0)", 23, 23, 0, {10, 10, 3}},
      {R"("pack-max-num":-4)", 11, 11, 0, {10, 1}},
  };
  for (const Case& c : cases) {
    auto sink = Load<PackSink>(R"({"id":"pack-sink2","type":"test.pack.sink","conf":{}})");
    auto pack = Load<JsonPackPlg>(
        ostrel::Sprintf(R"({"id":"packer2","type":"utils.json.pack","conf":{"interval-secs":3600,)"
                        R"("output":"pack-sink2",%s}})",
                        c.conf));
    ASSERT_TRUE(sink && pack);
    for (int i = 0; i < c.pushes; ++i)
      pack->PushData(Value(ostrel::Sprintf("%d", i)));
    EXPECT_EQ(pack->CacheSize(), c.queued) << c.conf;
    EXPECT_EQ(pack->PushFailNum(), c.refused) << c.conf;
    pack->RunBatches();
    std::vector<int> sizes;
    for (const auto& [topic, batch] : sink->Take()) {
      auto [doc, err] = myproj::wrapper::NewSVFromBuf(batch);
      ASSERT_FALSE(err) << batch;
      sizes.push_back(static_cast<int>(doc->AsInt64("n", -1)));
      EXPECT_EQ(doc->ValueByName("list")->Count(), sizes.back());
    }
    EXPECT_EQ(sizes, c.batch_sizes) << c.conf;
    plgbase::PlgLoadCloseConfEx("packer2", 0);
    plgbase::PlgLoadCloseConfEx("pack-sink2", 0);
  }
}

TEST(JsonPackPlgTest, IntervalAndMenu) {
  RegisterTypes();
  auto pack =
      Load<JsonPackPlg>(R"({"id":"packer3","type":"utils.json.pack","conf":{"interval-secs":-3}})");
  ASSERT_TRUE(pack);
  auto status = pack->DoStatusRequestRequest({Value(R"({"type":99})")}).As<SuperValue>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->StringByName("interval", ""), "5秒");
  EXPECT_EQ(status->StringByName("output", ""), "(nil)") << "no peer configured";
  const Value menu = pack->DoStatusRequestRequest({});
  ASSERT_EQ(menu.kind(), ostrel::Kind::Bytes);
  const ostrel::Bytes& bytes = menu.AsBytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=1\">lastoutput</a></div>");
  plgbase::PlgLoadCloseConfEx("packer3", 0);
}

}  // namespace
}  // namespace plg::plgutils
