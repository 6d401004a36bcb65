// The inside of MqttV5Client: its connection, status text, subscription table, command
// queue and worker, shared by the files of the package (not for use elsewhere).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "goutils/dnet/refusal_burst.h"
#include "ostrel/blocking_queue.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/wait_group.h"
#include "sp/mqttv5/mqtt_conn.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/sputils/subscribe.h"

namespace sp::mqttv5 {

// Where a broker subscription stands.
enum class SubState : std::uint8_t {
  kSubscribed = 0,
  kToSubscribe = 1,
  kToUnsubscribe = 2,
};

struct SubOption {
  std::string topic;
  std::uint8_t qos = 0;
  SubState state = SubState::kToSubscribe;
};

// The broker filters with their pending states, and every change the local sessions, the
// broker's answers and a new session make to them. Not locked: the owner guards it.
class SubTable {
 public:
  // The first local session of the filter arrived: to be subscribed at QoS 1.
  void LocalSub(const std::string& topic);
  // The last local session of the filter left: to be unsubscribed.
  void LocalUnsub(const std::string& topic);
  // The broker accepted these subscriptions: the filters that became subscribed. A filter
  // without entry (its last session left and a new session forgot it meanwhile) is to be
  // unsubscribed.
  std::vector<std::string> Subscribed(std::span<const MqttTopicQos> subs);
  // The broker ended these subscriptions: the filters whose entries went.
  std::vector<std::string> Unsubscribed(std::span<const std::string> unsubs);
  // A new session holds no subscription: every filter is to be subscribed again and
  // pending unsubscriptions are forgotten.
  void ConnectionUp();
  // The filters to subscribe and those to unsubscribe.
  void Pending(std::vector<MqttTopicQos>& subs, std::vector<std::string>& unsubs) const;
  std::optional<SubOption> Find(const std::string& topic) const;
  std::size_t Size() const { return entries_.size(); }

 private:
  std::map<std::string, SubOption, std::less<>> entries_;
};

// The caller of PubMqtt, waiting for its publication's outcome until its deadline. Past it
// the caller has given up: its block is not handed to the client any more. A block is counted
// once: by the caller when it gave up before the publisher claimed the block for the
// client, else by the publisher, as sent when the broker takes it, late or not.
class MqttPubWaiter {
 public:
  explicit MqttPubWaiter(std::chrono::steady_clock::time_point until) : until_(until) {}
  // Whether the caller still waits.
  bool Waiting();
  // The publisher takes the block for the client, and its counting from then on: false
  // when the caller has given up.
  bool Claim();
  // Tells the outcome (null: the broker took it); false when the caller had given up.
  bool Tell(const ostrel::Error& err);
  // The outcome, or a no-answer error once the deadline has passed; `unclaimed` then says
  // whether the block was never claimed, which leaves its counting to the caller.
  ostrel::Error Wait(bool* unclaimed);

 private:
  const std::chrono::steady_clock::time_point until_;
  ostrel::Mutex mu_;
  std::condition_variable cv_;
  bool told_ PEX_GUARDED_BY(mu_) = false;
  bool gave_up_ PEX_GUARDED_BY(mu_) = false;
  bool claimed_ PEX_GUARDED_BY(mu_) = false;
  ostrel::Error outcome_ PEX_GUARDED_BY(mu_);
};

// A publication waiting for the connection's publisher.
struct MqttPendingPub {
  std::string topic;
  std::uint8_t qos = 1;
  std::uint32_t expiry = 0;
  ostrel::Bytes payload;  // owned
  // Handed to the client by then, or failed; with a waiter, also answered by then.
  std::chrono::steady_clock::time_point until;
  // Told the outcome when someone waits for it.
  std::shared_ptr<MqttPubWaiter> waiter;
  // Its place in the queue's order, given when the publisher takes it.
  std::uint64_t seq = 0;
  // The publisher claimed it from its waiter: its outcome is the publisher's to count.
  bool claimed = false;
  // Dropped once by the client with a lost link: handed again. Lost with a link, handed or
  // not, it goes to a link numbered above this one.
  bool again = false;
  std::uint64_t after_link = 0;
};
using MqttPubQueue = ostrel::BlockingQueue<MqttPendingPub>;

// A publication handed to the client, waiting for the broker's answer as long as its link
// lives: the client holds it until then, and a late answer counts as one in time.
struct MqttInFlight {
  MqttPendingPub pub;
  std::shared_ptr<MqttConn> conn;
  MqttPublicationRef ref;
  // The publisher looks at it again then: its caller's deadline, or a deadline from the
  // hand-over, renewed while its link stays up.
  std::chrono::steady_clock::time_point until;
};

// What the connection's publisher has under way: blocks handed to the client, in order and
// all to one link, and blocks lost with a link, in queue order, which go out again before
// anything newer once every block handed before them is answered (those lost as well join
// them), so the stream the blocks make has no hole where a frame split over blocks would
// be torn, and no block overtakes an older one.
struct MqttPubLane {
  std::deque<MqttInFlight> inflight;
  std::deque<MqttPendingPub> lost;
  // Blocks under way that must be answered before `lost` goes out.
  std::size_t before_lost = 0;
  // Blocks taken from the queue.
  std::uint64_t taken = 0;

  void Lose(MqttPendingPub pub);
};

// Publications under way at most, whatever the broker takes: the client library refuses a
// publication when 100 are waiting in it, and it holds each until answered or lost with its
// link, so none is left there uncounted.
inline constexpr std::size_t kMqttPubWindow = 64;

// Joins a thread that has been told to stop; called on that very thread, a background job
// joins it once it has returned.
void JoinStopped(std::jthread t);
// Leaves the join of a stopped thread to a background job, so the caller does not wait.
void JoinStoppedLater(std::jthread t);

// The worker's commands. Broker requests are not queued: the worker makes them while it
// processes these.
enum class CmdAction : std::uint8_t {
  kCheckTopic = 3,  // act on the table entry of `topic`
  kCheckAll = 4,    // look the whole table over
};

struct MqttCmd {
  static MqttCmd CheckAll() { return MqttCmd{}; }
  static MqttCmd CheckTopic(std::string topic) {
    MqttCmd cmd;
    cmd.action = CmdAction::kCheckTopic;
    cmd.topic = std::move(topic);
    return cmd;
  }

  CmdAction action = CmdAction::kCheckAll;
  std::string topic;
};

// Commands the queue holds at most.
inline constexpr std::size_t kMqttCmdQueueCap = 8;

class MqttV5Client::State : public std::enable_shared_from_this<State> {
 public:
  State(std::string_view key, MqttV5Options opts);

  ostrel::Error CheckStart();
  ostrel::Error Close();
  // Takes the worker and the publisher over from the object and joins them.
  void JoinWorkers();

  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn);
  bool Unsub(std::string_view id, std::string_view topic);
  int Pub(std::string_view topic, const ostrel::Args& args);
  ostrel::Result<int> PubMqtt(std::string_view topic, std::uint8_t qos, std::uint32_t expiry,
                              const ostrel::Bytes& payload);
  std::string GetStatus();
  int TopicL();

  std::atomic<int> connectN{0};
  ostrel::WaitGroup closewg;
  // Publications refused by a full queue, and those queued that failed later: of these,
  // the ones the broker refused, the ones whose caller gave up before they were handed over
  // and the ones lost with the link (their deadline passed while it was down, or lost again
  // once handed anew).
  std::atomic<std::uint64_t> pub_dropped{0};
  std::atomic<std::uint64_t> pub_failed{0};
  std::atomic<std::uint64_t> pub_refused{0};
  std::atomic<std::uint64_t> pub_timeout{0};
  std::atomic<std::uint64_t> pub_down{0};

 private:
  // Stores "[<local time>]<text>" as the last status.
  void SetStatus(const std::string& text);
  void Notify(const ostrel::Args& values);
  std::shared_ptr<MqttConn> Conn();
  ostrel::Error Connect() PEX_REQUIRES(startlk_);
  // Logs a loss once per outage, and every return, at INFO.
  void LogDown(const std::string& why);
  void LogUp(int n);
  MqttConnHandlers Handlers();

  // Command queue: accepting from OpenQueue until CloseQueue. A worker runs while the
  // epoch it started with is current, so a stop can never be lost in a full queue.
  std::uint64_t OpenQueue();
  void CloseQueue();
  void PushCmd(MqttCmd cmd);
  void Work(std::uint64_t epoch);
  void ProcessCmd(const MqttCmd& cmd);
  void CheckSublst();
  void ProcessSubCmd(const std::vector<MqttTopicQos>& subs);
  void ProcessUnsubCmd(const std::vector<std::string>& unsubs);
  void CheckTopic(const std::string& topic);
  // The publisher: hands queued publications to the client, never more unanswered at once
  // than the broker's receive maximum (nor kMqttPubWindow), and takes their answers in
  // order, until the queue is closed and nothing is left under way.
  void PubWork(const std::shared_ptr<MqttPubQueue>& queue);
  // Whether the caller is this connection's publisher (its [9] events run there).
  bool OnPublisherThread() const;
  void StartPub(MqttPendingPub pub, std::shared_ptr<MqttConn> conn, MqttPubLane& lane);
  // Takes the answer of the oldest block under way: [9], or counted as failed, or lost; or
  // leaves it under way when no answer came by its look and its link is still up.
  void AnswerFirst(MqttPubLane& lane);
  // What became of a block under way.
  enum class Answer : std::uint8_t { kDone, kAgain, kWaits };
  // [9] for an answered publication; a failed one is counted.
  Answer AnswerPub(MqttInFlight& f);
  // Whether `err` is the loss of the block's link and the block may go once more (not lost
  // before once handed, its caller still waiting); it is then marked for a newer link and,
  // when the client had taken it, its deadline renewed unless someone waits for it.
  bool GoesAgain(MqttPendingPub& pub, const ostrel::Error& err);
  // Queues one publication: 1, or -1 and why not.
  ostrel::Result<int> QueuePub(MqttPendingPub pub);
  // Counts a publication that failed, logs it and tells whoever waits for it.
  void PubFailed(const MqttPendingPub& pub, const ostrel::Error& err);
  // Counts a publication lost, by its kind, and logs it.
  void CountPubLoss(const ostrel::Error& err);
  // Logs a publication lost (failed or refused): the first of a burst at once, and the burst
  // again every RefusalBurst::kInterval while it lasts.
  void LogPubLoss(const ostrel::Error& err);
  // The burst of losses under way, if any, is logged with its count.
  void EndPubLoss();

  // Connection handlers.
  void OnUp();
  void OnMessage(std::string_view topic, const ostrel::Bytes& payload);
  void OnClientError(const std::string& err);
  void OnServerDisconnect(int code, const std::string& reason);

  const MqttV5Options opts_;
  std::string addr_, showaddr_, clientId_, user_, pass_;
  // The largest packet the broker may send, as configured (empty: the default).
  std::string maxpacket_;
  // The broker URL as used, with its password masked.
  std::string showurl_;
  sputils::Subscribe ex_;

  ostrel::SharedMutex startlk_;
  int startedflag_ PEX_GUARDED_BY(startlk_) = 0;
  std::jthread worker_ PEX_GUARDED_BY(startlk_);
  std::jthread publisher_ PEX_GUARDED_BY(startlk_);
  // Counts publishers that have not yet handed out their last block.
  ostrel::WaitGroup pubwg_;

  // The connection and the publication queue of the current start.
  ostrel::Mutex cmmu_;
  std::shared_ptr<MqttConn> cm_ PEX_GUARDED_BY(cmmu_);
  std::shared_ptr<MqttPubQueue> pubq_ PEX_GUARDED_BY(cmmu_);
  std::atomic<bool> down_logged_{false};

  ostrel::Mutex statusmu_;
  std::string statusText_ PEX_GUARDED_BY(statusmu_);

  // The publications lost since the broker last took one while the queue had room, for the
  // log; whether the broker took one since the publisher last looked (its thread's own).
  goutils::dnet::RefusalBurst lost_;
  bool taken_ = false;

  ostrel::SharedMutex sublk_;
  SubTable sublst_ PEX_GUARDED_BY(sublk_);

  ostrel::Mutex qmu_;
  std::condition_variable qcmd_;   // a command or a stop for the worker
  std::condition_variable qroom_;  // room for pushers
  std::deque<MqttCmd> cmdlst_ PEX_GUARDED_BY(qmu_);
  std::uint64_t epoch_ PEX_GUARDED_BY(qmu_) = 0;
  bool accepting_ PEX_GUARDED_BY(qmu_) = false;
};

}  // namespace sp::mqttv5
