// The console's rate limits on every request on the shared mux, per client address, on the
// injectable clock; and the per-path records with their caps.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <vector>

#include "console_fixture.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/base64.h"
#include "ostrel/unicode.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator counts what is in use (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace plg::plgnet {
namespace {

using goutils::gohttp::testing::NewRequest;
using goutils::gohttp::testing::ResponseRecorder;

// Bytes the process's heap holds in use.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

constexpr std::string_view kAdmin = "192.0.2.1";
constexpr std::string_view kStranger = "198.51.100.7";
constexpr std::string_view kThird = "203.0.113.9";
// A route of another plug-in on the shared mux.
constexpr std::string_view kOther = "/limits-test/other";
constexpr std::string_view kAllRefused = "访问接口限流, 请稍后进行尝试!\n";
constexpr std::string_view kPathRefused = "接口访问过于频繁\n";

class ConsoleLimitsTest : public ::testing::Test {
 protected:
  void Start(std::string_view limits) { ctrl_ = testing::StartConsole("limits", limits, clock_); }
  void TearDown() override {
    goutils::gohttp::DefaultHttpServeMux()->UnRegisterHandleFunc(kOther);
    if (ctrl_) (void)ctrl_->Close();
  }
  static void RegisterOther() {
    ASSERT_TRUE(goutils::gohttp::DefaultHttpServeMux()->RegisterHandleFunc(
        kOther,
        [](auto& w, auto&) { (void)w.Write(ostrel::ByteView(std::string_view("other"))); }));
  }
  bool HasRecord(std::string_view path) const {
    const auto records = ctrl_->ReqRecords();
    return std::any_of(records.begin(), records.end(),
                       [&](const auto& x) { return x->Id == path; });
  }
  // One request through the shared mux from the address (with the console's credentials for
  // the admin's), as a listener would pass it.
  ResponseRecorder Serve(std::string_view client, std::string_view path) {
    auto r = NewRequest("GET", path);
    const bool v6 = client.find(':') != std::string_view::npos;
    r.remote_addr = (v6 ? "[" + std::string(client) + "]" : std::string(client)) + ":40000";
    if (client == kAdmin) {
      const std::string creds = std::string(testing::kUser) + ":" + std::string(testing::kPassword);
      r.header.Set("Authorization", "Basic " + ostrel::Base64Encode(creds));
    }
    ResponseRecorder w;
    goutils::gohttp::DefaultHttpServeMux()->ServeHTTP(w, r);
    return w;
  }
  void Reload(std::string_view limits) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(
        ostrel::Sprintf(R"({"auth-password":"%s",%s})", testing::kPassword, limits));
    ASSERT_FALSE(err);
    ASSERT_FALSE(ctrl_->ReloadConf(*doc));
  }
  struct Step {
    std::string_view client;
    std::string_view path;
    int code;
    std::string_view body = {};  // checked when not empty
    ostrel::Duration before{};
  };
  void Run(std::initializer_list<Step> steps) {
    int i = 0;
    for (const Step& s : steps) {
      clock_.Advance(s.before);
      const ResponseRecorder w = Serve(s.client, s.path);
      EXPECT_EQ(w.code, s.code) << "step " << i << ": " << s.client << " " << s.path;
      if (!s.body.empty()) {
        EXPECT_EQ(w.body, s.body) << "step " << i;
      }
      ++i;
    }
  }

  ostrel::ManualClock clock_;
  std::shared_ptr<NetHttpPlgCtrl> ctrl_;
};

TEST_F(ConsoleLimitsTest, AFloodingAddressSpendsOnlyItsOwnTokens) {
  Start(R"("ratelimit":"1/2","ratelimit-per":"0/0")");
  Run({
      {kStranger, "/plug/status", 401},
      {kStranger, "/plug/status", 401},
      {kStranger, "/plug/status", 503, kAllRefused},
      {kStranger, "/plug/statuslist", 503, kAllRefused},
      // The admin's address has tokens of its own.
      {kAdmin, "/plug/status", 200},
      {kAdmin, "/plug/statuslist", 200},
      {kAdmin, "/plug/status", 503, kAllRefused},
      // A second brings each address one token back.
      {kStranger, "/plug/status", 401, "", std::chrono::seconds(1)},
      {kStranger, "/plug/status", 503},
      {kAdmin, "/plug/status", 200},
  });
  EXPECT_EQ(ctrl_->BlockN(), 4);
  // An unchanged text keeps the used tokens; "0/0" lifts the limit.
  Reload(R"("ratelimit":"1/2","ratelimit-per":"0/0")");
  Run({{kAdmin, "/plug/status", 503}});
  Reload(R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(Serve(kStranger, "/plug/status").code, 401) << i;
}

TEST_F(ConsoleLimitsTest, ABucketOfSizeZeroRefusesEveryRequestOnTheMux) {
  Start(R"("ratelimit":"100","ratelimit-per":"0/0")");
  RegisterOther();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Serve(kStranger, kOther).code, 503) << i;
    ASSERT_EQ(Serve(kAdmin, "/plug/status").code, 503) << i;
  }
  EXPECT_EQ(ctrl_->BlockN(), 20);
  // A request the limit of all requests refused makes no record of its path.
  EXPECT_FALSE(HasRecord(kOther));
  EXPECT_FALSE(HasRecord("/plug/status"));
}

// Other plug-ins' routes are held to the limits as the console's pages are, each address on
// tokens of its own.
TEST_F(ConsoleLimitsTest, APluginsRouteIsLimitedPerAddress) {
  Start(R"("ratelimit":"1/3","ratelimit-per":"1/2")");
  RegisterOther();
  Run({
      {kStranger, kOther, 200, "other"},
      {kStranger, kOther, 200},
      // Another address is served on the same route.
      {kThird, kOther, 200, "other"},
      {kStranger, kOther, 503, kPathRefused},
  });
  auto rec = ctrl_->checkGetReqRec(std::string(kOther));
  EXPECT_EQ(rec->Last().from_addr, std::string(kThird) + ":40000")
      << "a refused request is not shown as the last of its path";
  Run({
      // Three requests emptied the stranger's bucket of all its requests: other paths too.
      {kStranger, "/limits-test/else", 503, kAllRefused},
      {kAdmin, "/plug/status", 200},
      {kThird, kOther, 200},
      {kThird, kOther, 503, kPathRefused},
      // A second gives each bucket a token back.
      {kStranger, kOther, 200, "", std::chrono::seconds(1)},
  });
  EXPECT_EQ(ctrl_->BlockN(), 1);
  EXPECT_FALSE(HasRecord("/limits-test/else"));
  EXPECT_EQ(rec->ReqMonitor->CurrN.load(), 7) << "refused requests are counted too";
  EXPECT_EQ(rec->BlockN.load(), 2);
}

// The attack: each request from another address of one /64 started on full buckets. The
// subnet spends one address's tokens, on all its paths and on each; another /64 has its own.
TEST_F(ConsoleLimitsTest, RotatingAddressesOfOneSubnetShareTheirBuckets) {
  Start(R"("ratelimit":"1/3","ratelimit-per":"1/2")");
  RegisterOther();
  Run({
      {"2001:db8:1:2::1", kOther, 200},
      {"2001:db8:1:2::2", kOther, 200},
      {"2001:db8:1:2:abcd::3", kOther, 503, kPathRefused},
      {"2001:db8:1:3::1", kOther, 200, "other"},
      {"2001:db8:1:2::4", "/limits-test/else", 503, kAllRefused},
      {"2001:db8:1:3::2", "/limits-test/else", 404},
  });
  EXPECT_EQ(ctrl_->BlockN(), 1);
}

TEST_F(ConsoleLimitsTest, PathBucketsAreKeptPerAddress) {
  Start(R"("ratelimit":"0/0","ratelimit-per":"2/2")");
  Run({
      {kAdmin, "/plug/status", 200},
      {kAdmin, "/plug/status", 200},
      {kAdmin, "/plug/status", 503, kPathRefused},
      {kAdmin, "/plug/statuslist", 200},
      {kStranger, "/plug/status", 401},
  });
  auto rec = ctrl_->checkGetReqRec("/plug/status");
  EXPECT_EQ(rec->ReqMonitor->CurrN.load(), 4) << "the refused request is counted too";
  EXPECT_EQ(rec->BlockN.load(), 1);
  // Same text: used tokens stay; another text: every address gets full buckets.
  Reload(R"("ratelimit":"0/0","ratelimit-per":"2/2")");
  Run({{kAdmin, "/plug/status", 503}});
  Reload(R"("ratelimit":"0/0","ratelimit-per":"1/3")");
  Run({
      {kAdmin, "/plug/status", 200},
      {kAdmin, "/plug/status", 200},
      {kAdmin, "/plug/status", 200},
      {kAdmin, "/plug/status", 503},
      {kAdmin, "/plug/status", 200, "", std::chrono::seconds(1)},
  });
}

TEST_F(ConsoleLimitsTest, RecordsKeepTheFirstBytesOfAHeadWithCredentialsMasked) {
  Start(R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  auto r = NewRequest("GET", "/nowhere");
  r.header.Set("Authorization", "Basic c2VjcmV0");
  // Two-byte characters, so that a cut at a fixed byte count would split one.
  std::string big;
  while (big.size() < (1u << 20))
    big += "é";
  r.header.Set("X-Big", "a" + big);
  ResponseRecorder w;
  EXPECT_TRUE(ctrl_->OnRequestEntry(w, r));
  const std::string head = ctrl_->checkGetReqRec("/nowhere")->Last().req_head;
  EXPECT_LE(head.size(), PlgCtrlHttpRequestRec::kMaxReqHeadBytes);
  EXPECT_GT(head.size(), PlgCtrlHttpRequestRec::kMaxReqHeadBytes - 8);
  EXPECT_TRUE(ostrel::ValidUtf8(head));
  EXPECT_TRUE(head.ends_with("...")) << "a cut head says so";
  EXPECT_NE(head.find("Authorization:[****]"), std::string::npos) << head.substr(0, 200);
  EXPECT_EQ(head.find("c2VjcmV0"), std::string::npos);
  // A head that fits is kept whole.
  auto small = NewRequest("GET", "/nowhere");
  small.header.Set("X-Small", "1");
  EXPECT_TRUE(ctrl_->OnRequestEntry(w, small));
  EXPECT_EQ(ctrl_->checkGetReqRec("/nowhere")->Last().req_head, "X-Small:[1]\n");

  // What the records keep of large heads: about their excerpts, not the heads.
  constexpr int kRecords = 32;
  const std::string value(256 << 10, 'v');
  const std::size_t before = HeapInUse();
  for (int i = 0; i < kRecords; ++i) {
    auto r = NewRequest("GET", "/large/" + std::to_string(i));
    r.header.Set("X-Big", value);
    ResponseRecorder rw;
    ASSERT_TRUE(ctrl_->OnRequestEntry(rw, r));
  }
  const std::size_t grown = HeapInUse() - std::min(before, HeapInUse());
  EXPECT_LT(grown, kRecords * std::size_t{32 << 10}) << grown / kRecords << " bytes a record";
}

TEST_F(ConsoleLimitsTest, RecordsAreCappedAndFurtherPathsShareOne) {
  Start(R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  const int extra = 10;
  for (int i = 0; i < NetHttpPlgCtrl::kMaxReqRecords + extra; ++i) {
    auto r = NewRequest("GET", "/p" + std::to_string(i));
    ResponseRecorder w;
    ASSERT_TRUE(ctrl_->OnRequestEntry(w, r));
  }
  auto records = ctrl_->ReqRecords();
  EXPECT_EQ(records.size(), static_cast<std::size_t>(NetHttpPlgCtrl::kMaxReqRecords) + 1);
  auto other = ctrl_->checkGetReqRec("/never-seen");
  EXPECT_EQ(other->Id, NetHttpPlgCtrl::kOtherPathsId);
  EXPECT_EQ(other->ReqMonitor->CurrN.load(), extra);
  EXPECT_EQ(ctrl_->checkGetReqRec("/p0")->Id, "/p0");
}

// Consoles made in turn, each with limits of its own, then closed in turn: the limits that hold
// every request on the mux are those of the console made last, after it closed too, until a
// console made later replaces them. After each close 20 requests come in an instant from an
// address of their own: as many are admitted as the burst of the limits in force.
TEST_F(ConsoleLimitsTest, AClosedConsolesLimitsHoldUntilAConsoleMadeLaterReplacesThem) {
  RegisterOther();
  struct Case {
    std::string_view name;
    std::vector<std::string_view> limits;  // "ratelimit" of the consoles, made in this order
    std::vector<int> closes;               // the consoles closed, in turn
    std::vector<int> admitted;             // of 20 after each close
    std::string_view then = {};            // limits of a console made after them all
    int then_admitted = 0;
  };
  const Case cases[] = {
      {"two, the newest closed first", {"2/2", "5/5"}, {1, 0}, {5, 5}, "3/3", 3},
      {"two, the oldest closed first", {"2/2", "5/5"}, {0, 1}, {5, 5}},
      {"three, newest first", {"2/2", "3/3", "5/5"}, {2, 1, 0}, {5, 5, 5}, "0/0", 20},
      {"three, oldest first", {"2/2", "3/3", "5/5"}, {0, 1, 2}, {5, 5, 5}},
      {"three, the middle first", {"2/2", "5/5", "3/3"}, {1, 2, 0}, {3, 3, 3}, "4/4", 4},
      {"the last made has none", {"2/2", "3/3", "0/0"}, {2, 1, 0}, {20, 20, 20}, "2/2", 2},
  };
  int client = 0;
  // Requests from a new address: each starts on full buckets.
  auto admitted = [&] {
    const std::string from = ostrel::Sprintf("198.18.%d.%d", client / 256, client % 256);
    ++client;
    int n = 0;
    for (int i = 0; i < 20; ++i)
      n += Serve(from, kOther).code == 200;
    return n;
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<NetHttpPlgCtrl>> consoles;
    for (std::size_t i = 0; i < c.limits.size(); ++i) {
      consoles.push_back(testing::StartConsole(
          ostrel::Sprintf("limits-%d", i),
          ostrel::Sprintf(R"("ratelimit":"%s","ratelimit-per":"0/0")", c.limits[i]), clock_));
    }
    for (std::size_t i = 0; i < c.closes.size(); ++i) {
      (void)consoles[c.closes[i]]->Close();
      EXPECT_EQ(admitted(), c.admitted[i]) << c.name << ", console " << c.closes[i] << " closed";
    }
    if (c.then.empty()) continue;
    auto later = testing::StartConsole(
        "limits-later", ostrel::Sprintf(R"("ratelimit":"%s","ratelimit-per":"0/0")", c.then),
        clock_);
    EXPECT_EQ(admitted(), c.then_admitted) << c.name << ", a console made after";
  }
}

}  // namespace
}  // namespace plg::plgnet
