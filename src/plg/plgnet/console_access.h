// Who may use the control console: HTTP Basic credentials compared in constant time,
// refusal of cross-site requests, and the generated password file used when no password is
// configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/http.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"

namespace plg::plgnet {

class ConsoleAccess {
 public:
  // Replaces the accepted user and password; an empty password admits nobody.
  void SetCredentials(std::string_view user, std::string_view password);

  // Whether the request comes from another site: a Sec-Fetch-Site other than same-origin
  // or none, or an Origin that is not the request's own scheme and host.
  static bool IsCrossSite(const goutils::gohttp::Request& r);
  // Whether the request carries the accepted Basic credentials; a failure is counted.
  bool Authorized(const goutils::gohttp::Request& r);

  // Answers a refused request itself (403 cross-site, 401 with WWW-Authenticate) and
  // returns false; true when the request may go on. Every console reply gets nosniff.
  bool Admit(goutils::gohttp::ResponseWriter& w, const goutils::gohttp::Request& r);

  std::int64_t FailedLogins() const { return failed_.load(); }
  std::int64_t CrossSiteRefusals() const { return cross_site_.load(); }

 private:
  ostrel::Mutex mu_;
  // SHA-256 of "user:password", so the comparison takes the same time whatever is sent.
  std::string digest_ PEX_GUARDED_BY(mu_);
  std::atomic<std::int64_t> failed_{0};
  std::atomic<std::int64_t> cross_site_{0};
};

// The password kept in `path`: read when the file exists, else 24 random letters and digits
// written to a new file of mode 0600. Errors for a file that cannot be read or made, or that
// others may read.
ostrel::Result<std::string> LoadOrCreatePasswordFile(const std::string& path);

// Wraps a console page: Admit first, then the page.
goutils::gohttp::HandlerRef GuardedHandler(std::shared_ptr<ConsoleAccess> access,
                                           goutils::gohttp::HandlerRef page);
goutils::gohttp::HandlerRef GuardedFunc(std::shared_ptr<ConsoleAccess> access,
                                        goutils::gohttp::HandlerFunc page);

}  // namespace plg::plgnet
