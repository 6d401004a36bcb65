// Capabilities that plug-ins offer around documents: taking a configuration, answering a
// request document, taking a list, and filling a status document.
#pragma once

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace myproj::wrapper {

// Takes a configuration document; an error when it was not taken.
class IReloadConf {
 public:
  virtual ~IReloadConf() = default;
  virtual ostrel::Error ReloadConf(const SuperValue& conf) = 0;
};

// Fills the response document for a request document.
class ISVRequest {
 public:
  virtual ~ISVRequest() = default;
  virtual void RequestSV(const SuperValue& request, SuperValue& response) = 0;
};

// Takes a list document.
class IReloadList {
 public:
  virtual ~IReloadList() = default;
  virtual void ReloadList(const SuperValue& list) = 0;
};

// Fills a status document; the caller goes on with it only when this answers true.
class IFillJsonStatus {
 public:
  virtual ~IFillJsonStatus() = default;
  virtual bool FillJsonStatus(SuperValue& status, const ostrel::Args& args) = 0;
};

}  // namespace myproj::wrapper
