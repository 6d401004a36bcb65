// The pexhost program: ignores SIGPIPE, keeps its redirected output from file servers, raises
// its descriptor limit, returns freed memory, registers every package, runs the main sequence until
// SIGINT or SIGTERM, closes every plug-in and joins the process's threads.
#include <fcntl.h>

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include "MyProj/PrjConf/app_run.h"
#include "MyProj/PrjDBUtils/datasources_file.h"
#include "MyProj/PrjDBUtils/db_package.h"
#include "goutils/dnet/conn_admission.h"
#include "goutils/dnet/memory_return.h"
#include "goutils/utils/app_hooks.h"
#include "ostrel/host_paths.h"
#include "ostrel/log_shim.h"
#include "ostrel/panic_record.h"
#include "pkg/cellpull/register.h"
#include "pkg/sp/zavvrs/register.h"
#include "pkg/zavcomm/register.h"
#include "plg/plgbase/register.h"
#include "plg/plgnet/register.h"
#include "plg/plgutils/register.h"
#include "plg/zredis/register.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/natstcpclient/sp_tcp_client.h"
#include "sp/natstcpserver/sp_tcp_server.h"
#include "sp/ntrip/register.h"
#include "sp/redis/redis_sp_client.h"

namespace {

constexpr std::chrono::seconds kCloseDeadline{30};

std::atomic<int> g_signals{0};
int g_signal_pipe[2] = {-1, -1};

// Runs on whichever thread the signal hits, so it only counts and writes a byte: the first
// signal wakes the watcher, a second one during the shutdown ends the process at once.
void OnStopSignal(int sig) {
  if (g_signals.fetch_add(1) > 0) ::_exit(128 + sig);
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &byte, 1);  // a full pipe already wakes the watcher
}

void WatchStopSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::thread([] {
    unsigned char sig = 0;
    while (::read(g_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    ostrel::LogPrintf("signal %d: closing", static_cast<int>(sig));
    myproj::prjconf::RequestAppExit();
    // The close has a deadline: a plug-in or job that never ends must not keep a stopped
    // service running. The normal close ends the process long before.
    std::this_thread::sleep_for(kCloseDeadline);
    myproj::prjconf::LogOverdueClose(kCloseDeadline);
    std::fflush(nullptr);
    ::_exit(1);
  }).detach();
}

// Output redirected to a file (nohup.out, a service's log) tells of the host and of every
// plug-in: that file is the host's, whatever its name and folder.
void RegisterRedirectedOutput() {
  for (const char* out : {"/proc/self/fd/1", "/proc/self/fd/2"})
    ostrel::RegisterHostPath(out, ostrel::HostPathKind::kOpenFile);
}

}  // namespace

int main() {
  // A peer that resets a connection must cost only that connection: libraries that write to
  // sockets with plain write() (the Redis client among them) would otherwise end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Whatever still ends the process leaves a dump behind.
  std::set_terminate(&ostrel::TerminateWithDump);
  WatchStopSignals();
  RegisterRedirectedOutput();
  goutils::utils::StartPackage();
  goutils::dnet::StartMemoryReturn();
  // Every listener keeps a reserve of descriptors below the limit: the higher the limit, the
  // more peers fit beside it.
  goutils::dnet::RaiseDescriptorLimit();
  // Package start, in the packages' order.
  plg::plgbase::RegisterPlgBase();
  sp::natstcpclient::Register();
  sp::natstcpserver::Register();
  sp::mqttv5::Register();
  sp::redis::Register();
  sp::ntrip::RegisterNtrip();
  pkg::zavvrs::RegisterZavVrs();
  pkg::zavcomm::RegisterZavcomm();
  pkg::cellpull::RegisterCellPull();
  myproj::prjdbutils::StartPackage();
  plg::plgnet::RegisterPlgNet();
  plg::zredis::RegisterPlgRedis();
  plg::plgutils::RegisterPlgUtils();
  myproj::prjconf::RegisterProgramHooks();
  myproj::prjconf::SetBeforeDeclarations([](const std::string& configfile) {
    if (auto err = myproj::prjdbutils::InitDatasources(configfile)) {
      ostrel::LogPrintf("datasources: %s", ostrel::ErrText(err));
    }
  });

  const int code = myproj::prjconf::Run();
  myproj::prjconf::JoinProcessThreads();
  // Static destructors could race work still detached from the pools; nothing is left to
  // flush but the standard streams.
  std::fflush(nullptr);
  ::_exit(code);
}
