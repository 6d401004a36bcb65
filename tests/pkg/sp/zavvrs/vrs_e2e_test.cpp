// End to end: a cell-pull loader turns a stations file into one cell-pull plug-in per
// station, each pulling its cell's VRS stream from the scripted service over mosquitto and
// uploading it to its own mount of a caster; stations taken out are released cell by cell.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/format.h"
#include "ostrel/strmap.h"
#include "pkg/cellpull/cell_pull_loader.h"
#include "pkg/cellpull/register.h"
#include "pkg/sp/zavvrs/register.h"
#include "pkg/sp/zavvrs/vrs_client.h"
#include "pkg/sp/zavvrs/vrs_service.h"
#include "pkg/zavcomm/cell_maker.h"
#include "pkg/zavcomm/register.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "sp/ntrip/node_test_util.h"
#include "sp/ntrip/register.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

namespace pkg::zavvrs {
namespace {

using namespace std::chrono_literals;
using sp::mqttv5::Unique;
using testing::VrsService;

constexpr int kStations = 100;
constexpr double kKm = 4;

// A caster taking SOURCE logins on any mount: what each mount received and how many of its
// sources are connected. One poll loop serves every source, so that a hundred logins at once
// are answered within the sources' 1 s deadline on a loaded machine.
class MountCaster {
 public:
  MountCaster() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = testutil::servers_detail::Loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 512) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "caster cannot listen: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    loop_ = std::thread([this] { Loop(); });
  }
  ~MountCaster() {
    stop_ = true;
    loop_.join();
    for (const auto& [fd, conn] : conns_)
      ::close(fd);
    ::close(listen_);
  }
  MountCaster(const MountCaster&) = delete;
  MountCaster& operator=(const MountCaster&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  std::string Uploaded(const std::string& mount) {
    std::lock_guard lock(mu_);
    return uploaded_[mount];
  }
  int Open(const std::string& mount) {
    std::lock_guard lock(mu_);
    return open_[mount];
  }

 private:
  struct Conn {
    std::string head;
    std::string mount;  // set once logged in
  };

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<char> buf(65536);
    while (!stop_) {
      fds.assign(1, pollfd{listen_, POLLIN, 0});
      for (const auto& [fd, conn] : conns_)
        fds.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          Drop(fds[i].fd);
        } else {
          Take(fds[i].fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        }
      }
      if ((fds[0].revents & POLLIN) != 0) {
        for (int c;
             (c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          conns_[c];
          accepted_++;
        }
      }
    }
  }

  void Take(int fd, std::string_view piece) {
    Conn& conn = conns_[fd];
    if (!conn.mount.empty()) {
      std::lock_guard lock(mu_);
      uploaded_[conn.mount] += piece;
      return;
    }
    conn.head += piece;
    const std::size_t end = conn.head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string login = "SOURCE pw /";
    if (!conn.head.starts_with(login)) return Drop(fd);
    conn.mount = conn.head.substr(login.size(), conn.head.find("\r\n") - login.size());
    {
      std::lock_guard lock(mu_);
      open_[conn.mount]++;
      uploaded_[conn.mount] += conn.head.substr(end + 4);
    }
    const std::string_view ok = "ICY 200 OK\r\n";
    (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
  }

  void Drop(int fd) {
    const auto it = conns_.find(fd);
    if (!it->second.mount.empty()) {
      std::lock_guard lock(mu_);
      open_[it->second.mount]--;
    }
    ::close(fd);
    conns_.erase(it);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::map<int, Conn> conns_;  // the loop's own
  std::mutex mu_;
  std::map<std::string, std::string> uploaded_;
  std::map<std::string, int> open_;
  std::thread loop_;
};

// The request number named by the first reply in an upload ("cell <n> #"), 0 without one.
std::uint32_t CellNumberIn(const std::string& upload) {
  const std::size_t at = upload.find("cell ");
  if (at == std::string::npos) return 0;
  std::uint32_t n = 0;
  for (std::size_t i = at + 5;
       i < upload.size() && std::isdigit(static_cast<unsigned char>(upload[i])); ++i)
    n = n * 10 + static_cast<std::uint32_t>(upload[i] - '0');
  return n;
}

struct Station {
  std::string id;
  double b, l, h;
};

class VrsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plg::plgbase::RegisterPlgBase();
    sp::mqttv5::Register();
    sp::ntrip::RegisterNtrip();
    RegisterZavVrs();
    zavcomm::RegisterZavcomm();
    cellpull::RegisterCellPull();
    for (int i = 0; i < kStations; ++i)  // a degree apart: a cell each
      stations_.push_back({ostrel::Sprintf("S%03d", i), 20.0 + i / 10, 100.0 + i % 10, 10.0 + i});
  }
  void TearDown() override {
    if (loader_) sp::ntrip::testing::CloseWithin(*loader_);
    if (probe_) sp::ntrip::testing::CloseWithin(*probe_);
  }

  // The client settings both the probe and the plug-ins' subscribing halves use.
  ostrel::StrMap LinkConf(const std::string& addr) {
    ostrel::StrMap conf;
    for (const char* half : {"req.", "resp."}) {
      conf.Set(std::string(half) + "conntype", "mqtt");
      conf.Set(std::string(half) + "connstr", addr);
      conf.Set(std::string(half) + "clientid", cid_);
    }
    conf.Set("req.topic", req_);
    conf.Set("resp.topic", resp_);
    return conf;
  }

  // A client numbered from kProbeVrsID on the same MQTT connection, kept open until the
  // plug-ins hold the connection: once it has had a reply, requests and replies flow.
  void ProbeLink(const std::string& addr) {
    ostrel::StrMap conf = LinkConf(addr);
    conf.Set("startvrsid", std::to_string(testing::kProbeVrsID));
    probe_ = std::make_shared<ZavVrsReqCli>(ZavVrsSharingKey(conf));
    ASSERT_EQ(probe_->CheckStart(), nullptr);
    sp::testservers::Recorder rec;
    std::vector<std::string> topics;
    const bool up = testutil::Eventually([&] {
      topics.push_back(ostrel::Sprintf("0,0,%d", topics.size()));
      probe_->Sub("probe", topics.back(), rec.Fn());
      return testutil::Eventually([&] { return !rec.Lines().empty(); }, 300ms);
    });
    for (const std::string& t : topics)
      probe_->Unsub("probe", t);
    ASSERT_TRUE(up) << service_->Log();
  }

  void WriteStations(const std::set<std::string>& leave_out) {
    std::ofstream out(stations_file_, std::ios::trunc);
    out << "#head-after=1\nid,b,l,h\n";
    for (const Station& s : stations_)
      if (!leave_out.contains(s.id)) out << s.id << "," << s.b << "," << s.l << "," << s.h << "\n";
  }

  void ConfigureLoader(const std::string& addr, const std::string& caster) {
    myproj::wrapper::SuperValue sub = myproj::wrapper::NewSVObject();
    const ostrel::StrMap link = LinkConf(addr);
    for (const auto& [k, v] : link.items())
      sub.SetKeyValue(k, v);
    sub.SetKeyValue("conntype", std::string("zavvrs"));
    sub.SetKeyValue("topic", std::string("{b},{l},{h}"));
    sub.SetKeyValue("startvrsid", std::string("0"));
    const std::string templ =
        R"({"id":"st-{id}","type":"plgs.zavvrs.cellpull","conf":{"subconf":)" +
        sub.AsJSONString(false) + R"(,"pubconf":{"conntype":"ntripserver","connstr":"ntrip://pw@)" +
        caster + R"(/{id}"}}})";
    myproj::wrapper::SuperValue conf = myproj::wrapper::NewSVObject();
    conf.SetKeyValue("cellConfig", std::string("type=zav&km=4"));
    conf.SetKeyValue("hashGroupNum", std::int64_t{5});
    conf.SetKeyValue("stationsFile", stations_file_);
    conf.SetKeyValue("templ", templ);
    if (!loader_) loader_ = std::make_shared<cellpull::PlgCellPullLoader>("vrs-e2e-loader");
    ASSERT_EQ(loader_->ReloadConf(conf), nullptr);
  }

  // Releases (flag 1) the service read, by request number.
  std::map<std::string, int> Releases() const {
    std::map<std::string, int> out;
    for (const testing::ServiceRequest& r : service_->Requests())
      if (r.Fields().size() == 8 && r.Flag() == "1") out[r.Id()]++;
    return out;
  }

  std::shared_ptr<ZavVrsReqCli> LoaderClient() {
    std::shared_ptr<ZavVrsReqCli> found;
    ZavVrsStorage().Range(nullptr, nullptr, [&](const ostrel::ObjectRef& obj) {
      auto cli = std::dynamic_pointer_cast<ZavVrsReqCli>(obj);
      if (cli && cli->StartVrsID() == 0) found = cli;
      return !found;
    });
    return found;
  }

  std::vector<Station> stations_;
  const std::string cid_ = Unique("vrse2e");
  const std::string req_ = Unique("vrsreq");
  const std::string resp_ = Unique("vrsresp");
  testutil::TempFolder dir_{"vrs-e2e"};
  const std::string stations_file_ = dir_.Path("stations.txt");
  std::unique_ptr<VrsService> service_;
  std::shared_ptr<ZavVrsReqCli> probe_;
  std::shared_ptr<cellpull::PlgCellPullLoader> loader_;
};

TEST_F(VrsEndToEndTest, EveryStationsCellStreamsToItsMountAndRemovedStationsAreReleased) {
  std::string addr;
  PEX_SHARED_SERVER_OR_SKIP(addr, "PEX_MQTT_ADDR");
  MountCaster caster;
  // The service streams each cell every half second until its release: a block relayed
  // before its source has logged in is lost, as on any live stream, and the next one comes.
  service_ = std::make_unique<VrsService>(
      std::vector<std::string>{"mqtt", addr, req_, resp_, "--every", "0.5"});
  ASSERT_TRUE(service_->Ready()) << service_->Log();
  ProbeLink(addr);

  WriteStations({});
  ConfigureLoader(addr, caster.Addr());
  EXPECT_EQ(loader_->ReloadMsg(), stations_file_ + ",加载成功:100");
  sp::ntrip::testing::CloseWithin(*probe_);
  probe_.reset();

  // Every station's cell stream reaches its mount; a request per cell, numbered 1 to 100,
  // for the station's grid position. (The service names the request in every reply.)
  std::map<std::string, std::uint32_t> number_of;
  const bool all = testutil::Eventually(
      [&] {
        for (const Station& s : stations_)
          if (!number_of.contains(s.id)) {
            const std::uint32_t n = CellNumberIn(caster.Uploaded(s.id));
            if (n == 0) return false;
            number_of[s.id] = n;
          }
        return true;
      },
      60s);
  ASSERT_TRUE(all) << number_of.size() << " mounts got data, " << caster.Accepted()
                   << " source connections accepted\n"
                   << service_->Log();
  std::set<std::uint32_t> numbers;
  const zavcomm::ZavCellMaker maker(kKm);
  std::map<std::string, std::string> body_of;
  for (const testing::ServiceRequest& r : service_->Requests())
    if (r.Fields().size() == 8 && r.Flag() == "0") body_of[r.Id()] = r.body;
  for (const Station& s : stations_) {
    const std::uint32_t n = number_of[s.id];
    numbers.insert(n);
    EXPECT_EQ(static_cast<unsigned char>(caster.Uploaded(s.id)[0]), 0xD3) << s.id;
    const zavcomm::GridCell cell = maker.GetCell(s.b, s.l, s.h);
    const std::string& body = body_of[std::to_string(n)];
    EXPECT_NE(body.find(ostrel::Sprintf(",%.9f,%.9f,%.3f,0,%d", cell.l, cell.b, cell.h, n)),
              std::string::npos)
        << s.id << " " << body;
  }
  EXPECT_EQ(numbers.size(), 100u);
  EXPECT_EQ(*numbers.begin(), 1u);
  EXPECT_EQ(*numbers.rbegin(), 100u);
  auto cli = LoaderClient();
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->CellCount(), 100u);
  EXPECT_TRUE(Releases().empty());

  // Ten stations leave the file: reloading makes nothing new and keeps their plug-ins.
  std::set<std::string> removed;
  for (int i = 3; i < kStations; i += 10)
    removed.insert(stations_[static_cast<std::size_t>(i)].id);
  WriteStations(removed);
  ConfigureLoader(addr, caster.Addr());
  EXPECT_EQ(loader_->ReloadMsg(), stations_file_ + ",加载成功:0");
  for (const std::string& id : removed)
    EXPECT_NE(plg::plgbase::FindPluginByID("st-" + id), nullptr) << id;
  EXPECT_EQ(cli->CellCount(), 100u);

  // Closing their plug-ins one by one releases exactly their cells, each once, and ends
  // their uploads; the other 90 cells stay.
  for (const std::string& id : removed) {
    const auto res = plg::plgbase::PlgCheckReloadFromJSONStr(
        ostrel::Sprintf(R"({"id":"st-%s","type":"NONE"})", id));
    EXPECT_EQ(res.err, nullptr) << id;
    EXPECT_EQ(plg::plgbase::FindPluginByID("st-" + id), nullptr) << id;
  }
  std::map<std::string, int> want;
  for (const std::string& id : removed)
    want[std::to_string(number_of[id])] = 1;
  ASSERT_TRUE(testutil::Eventually([&] { return Releases().size() >= 10; })) << service_->Log();
  EXPECT_EQ(Releases(), want);
  EXPECT_EQ(cli->CellCount(), 90u);
  for (const Station& s : stations_) {
    if (removed.contains(s.id)) {
      EXPECT_TRUE(testutil::Eventually([&] { return caster.Open(s.id) == 0; })) << s.id;
    } else {
      EXPECT_GE(caster.Open(s.id), 1) << s.id;
    }
  }

  // Closing the loader releases the remaining cells: one release for each of the 100.
  sp::ntrip::testing::CloseWithin(*loader_);
  loader_.reset();
  ASSERT_TRUE(testutil::Eventually([&] { return Releases().size() >= 100; })) << service_->Log();
  for (const auto& [n, count] : Releases())
    EXPECT_EQ(count, 1) << n;
  EXPECT_EQ(Releases().size(), 100u);
}

}  // namespace
}  // namespace pkg::zavvrs
