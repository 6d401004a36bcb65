// A response writer that keeps the reply in memory, for calling handlers directly in tests;
// like the server it writes status 200 on the first write and sniffs a missing content type.
#pragma once

#include <string>

#include "goutils/gohttp/http.h"
#include "goutils/gohttp/sniff.h"

namespace goutils::gohttp::testing {

class ResponseRecorder final : public ResponseWriter {
 public:
  gohttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (written_) return;
    written_ = true;
    code = status;
    sent = header_;
  }
  ostrel::Result<std::size_t> Write(ostrel::ByteView data) override {
    if (!written_) {
      if (!header_.Has("Content-Type") && BodyAllowedForStatus(200)) {
        header_.Set("Content-Type", DetectContentType(data.view()));
      }
      WriteHeader(200);
    }
    body.append(data.view());
    return {data.size(), nullptr};
  }
  bool Written() const override { return written_; }

  int code = 200;
  gohttp::Header sent;  // the header as it was when the status was written
  std::string body;

 private:
  gohttp::Header header_;
  bool written_ = false;
};

// A GET request for a target such as "/a?b=1".
inline Request NewRequest(std::string method, std::string_view target) {
  Request r;
  r.method = std::move(method);
  r.request_uri = std::string(target);
  r.url = ParseRequestTarget(target).value;
  r.remote_addr = "192.0.2.1:1234";
  r.body = std::make_shared<ostrel::StringReader>("");
  return r;
}

}  // namespace goutils::gohttp::testing
