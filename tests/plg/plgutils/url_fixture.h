// A loopback HTTP server of the utility plug-in tests whose answers a test can change
// while plug-ins fetch them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"

namespace plg::plgutils::testing {

class UrlFixture {
 public:
  UrlFixture()
      : mux_(std::make_shared<goutils::gohttp::GoHttpServeMux>("/")),
        server_(std::make_unique<goutils::gohttp::testing::TestServer>(Mux())) {}

  // Path answers 200 with the body; Missing answers 404.
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string Url(const std::string& path) const { return server_->Url(path); }

 private:
  std::shared_ptr<goutils::gohttp::GoHttpServeMux> Mux() {
    mux_->RegisterHandleFunc(
        "/", [this](goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r) {
          std::lock_guard lock(mu_);
          hits_[r.url.Path]++;
          auto it = bodies_.find(r.url.Path);
          if (it == bodies_.end()) {
            w.WriteHeader(404);
            return;
          }
          (void)w.Write(it->second);
        });
    return mux_;
  }

  std::shared_ptr<goutils::gohttp::GoHttpServeMux> mux_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> hits_;
  std::unique_ptr<goutils::gohttp::testing::TestServer> server_;
};

}  // namespace plg::plgutils::testing
