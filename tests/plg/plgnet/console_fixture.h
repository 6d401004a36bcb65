// A console of the tests listening on a loopback port of its own, and curl as its client.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "plg/plgbase/register.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/register.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace plg::plgnet::testing {

// The credentials of the test consoles.
inline constexpr std::string_view kUser = "admin";
inline constexpr std::string_view kPassword = "t3st-pw";

struct CurlReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Runs curl with the arguments (already quoted) and splits its reply.
inline CurlReply Curl(const std::string& args) {
  const std::string out =
      goutils::gohttp::testing::RunCommand("curl -s -i --max-time 60 " + args + " 2>/dev/null");
  CurlReply reply;
  const std::size_t end = out.find("\r\n\r\n");
  reply.head = out.substr(0, end);
  if (end != std::string::npos) reply.body = out.substr(end + 4);
  if (out.size() > 12) reply.status = std::atoi(out.c_str() + 9);
  return reply;
}

inline std::string Creds() {
  return "-u " + std::string(kUser) + ":" + std::string(kPassword) + " ";
}

// Closes a console of the tests. A closed console's entry hook stays on the shared mux with its
// limits, and the test's clock, until a console made later replaces it: it is lifted, so that
// they hold none of the next tests' requests.
inline void CloseConsole(NetHttpPlgCtrl& ctrl) {
  const bool hook = ctrl.HoldsEntryHook();
  (void)ctrl.Close();
  if (hook) goutils::gohttp::DefaultHttpServeMux()->SetOnHttpRequestEntry(nullptr);
}

// `max_body_bytes` (0: the server's default) caps the bodies its listener takes;
// `route_handlers` (null: the handler pool) runs the plug-ins' routes.
inline std::shared_ptr<NetHttpPlgCtrl> StartConsole(std::string id, std::string_view extra_conf,
                                                    ostrel::Clock& clock = ostrel::SystemClock(),
                                                    std::uint64_t max_body_bytes = 0,
                                                    ostrel::Executor* route_handlers = nullptr,
                                                    std::string_view password = kPassword) {
  plgbase::RegisterPlgBase();
  RegisterPlgNet();
  auto ctrl = std::make_shared<NetHttpPlgCtrl>(id, clock);
  ctrl->SetMaxBodyBytes(max_body_bytes);
  ctrl->SetRouteHandlers(route_handlers);
  ctrl->OnCreate();
  // The consoles keep their logins beside the password file: in a folder of the tests', so no
  // test takes another's (or an earlier run's) logins.
  static const testutil::TempFolder files("consoles");
  const std::string conf = ostrel::Sprintf(
      R"({"addr":"127.0.0.1:0","caption":"%s","auth-password":"%s","auth-file":"%s",%s})", id,
      password, files.Path(id + ".password"), extra_conf);
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(conf);
  EXPECT_FALSE(err) << conf;
  EXPECT_FALSE(ctrl->ReloadConf(*doc));
  EXPECT_TRUE(testutil::Eventually([&] { return ctrl->ListenPort() != 0; }));
  // Closed when the test lets it go, after a failed assertion too: a console left open (its
  // listener task holds it) guards the pages of every console the next tests make.
  return std::shared_ptr<NetHttpPlgCtrl>(ctrl.get(), [ctrl](NetHttpPlgCtrl*) mutable {
    CloseConsole(*ctrl);
    ctrl.reset();
  });
}

inline std::string ConsoleUrl(const NetHttpPlgCtrl& ctrl, std::string_view path) {
  return "'http://127.0.0.1:" + std::to_string(ctrl.ListenPort()) + std::string(path) + "'";
}

}  // namespace plg::plgnet::testing
