// The console's entry hook: global and per-path rate limits on the injectable clock, and the
// per-path records with their cap.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/utils/speed_monitor.h"

namespace plg::plgnet {
namespace {

using goutils::gohttp::testing::NewRequest;
using goutils::gohttp::testing::ResponseRecorder;

class ConsoleLimitsTest : public ::testing::Test {
 protected:
  void Start(std::string_view limits) { ctrl_ = testing::StartConsole("limits", limits, clock_); }
  void TearDown() override {
    if (ctrl_) (void)ctrl_->Close();
  }
  // The entry hook's answer for one request on the path, and the reply it wrote.
  std::pair<bool, ResponseRecorder> Enter(std::string_view path) {
    auto r = NewRequest("GET", path);
    r.header.Set("Authorization", "Basic c2VjcmV0");
    ResponseRecorder w;
    bool pass = ctrl_->OnRequestEntry(w, r);
    return {pass, std::move(w)};
  }
  void Reload(std::string_view limits) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(
        ostrel::Sprintf(R"({"auth-password":"%s",%s})", testing::kPassword, limits));
    ASSERT_FALSE(err);
    ASSERT_FALSE(ctrl_->ReloadConf(*doc));
  }

  ostrel::ManualClock clock_;
  std::shared_ptr<NetHttpPlgCtrl> ctrl_;
};

TEST_F(ConsoleLimitsTest, GlobalBucketRefusesABurstBeyondItAndRefillsWithTime) {
  Start(R"("ratelimit":"1/2","ratelimit-per":"0/0")");
  EXPECT_TRUE(Enter("/a").first);
  EXPECT_TRUE(Enter("/b").first);
  auto [pass, w] = Enter("/c");
  EXPECT_FALSE(pass);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "访问接口限流, 请稍后进行尝试!\n");
  EXPECT_EQ(ctrl_->BlockN(), 1);
  EXPECT_FALSE(ctrl_->checkGetReqRec("/c")->ReqMonitor->CurrN.load())
      << "a globally refused request touches no record";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Enter("/c").first);
  EXPECT_FALSE(Enter("/c").first);
  // An unchanged text keeps the bucket and its used tokens; "0/0" removes it.
  Reload(R"("ratelimit":"1/2","ratelimit-per":"0/0")");
  EXPECT_FALSE(Enter("/d").first);
  Reload(R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(Enter("/d").first) << i;
}

TEST_F(ConsoleLimitsTest, BucketOfSizeZeroRefusesEveryRequest) {
  Start(R"("ratelimit":"100","ratelimit-per":"0/0")");
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(Enter("/echo").first);
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(Enter("/echo").first);
  EXPECT_EQ(ctrl_->BlockN(), 4);
}

TEST_F(ConsoleLimitsTest, PerPathBucketRefusesTheThirdRequestOnOnePathOnly) {
  Start(R"("ratelimit":"0/0","ratelimit-per":"2/2")");
  EXPECT_TRUE(Enter("/a").first);
  EXPECT_TRUE(Enter("/a").first);
  auto [pass, w] = Enter("/a");
  EXPECT_FALSE(pass);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "接口访问过于频繁\n");
  EXPECT_TRUE(Enter("/b").first);
  auto rec = ctrl_->checkGetReqRec("/a");
  EXPECT_EQ(rec->ReqMonitor->CurrN.load(), 3) << "the refused request is counted too";
  EXPECT_EQ(rec->BlockN.load(), 1);
  // The admitted request's head is kept with its credentials masked.
  EXPECT_NE(rec->Last().req_head.find("Authorization:[****]"), std::string::npos)
      << rec->Last().req_head;
  EXPECT_EQ(rec->Last().req_head.find("c2VjcmV0"), std::string::npos);
  // Same text: used tokens stay; another text: every record gets a full bucket.
  Reload(R"("ratelimit":"0/0","ratelimit-per":"2/2")");
  EXPECT_FALSE(Enter("/a").first);
  Reload(R"("ratelimit":"0/0","ratelimit-per":"1/3")");
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(Enter("/a").first) << i;
  EXPECT_FALSE(Enter("/a").first);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Enter("/a").first);
}

TEST_F(ConsoleLimitsTest, RecordsAreCappedAndFurtherPathsShareOne) {
  Start(R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  const int extra = 10;
  for (int i = 0; i < NetHttpPlgCtrl::kMaxReqRecords + extra; ++i)
    ASSERT_TRUE(Enter("/p" + std::to_string(i)).first);
  auto records = ctrl_->ReqRecords();
  EXPECT_EQ(records.size(), static_cast<std::size_t>(NetHttpPlgCtrl::kMaxReqRecords) + 1);
  auto other = ctrl_->checkGetReqRec("/never-seen");
  EXPECT_EQ(other->Id, NetHttpPlgCtrl::kOtherPathsId);
  EXPECT_EQ(other->ReqMonitor->CurrN.load(), extra);
  EXPECT_EQ(ctrl_->checkGetReqRec("/p0")->Id, "/p0");
}

}  // namespace
}  // namespace plg::plgnet
