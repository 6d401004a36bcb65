// NewSVArgs: the first call argument of a plug-in operation as a document.
#pragma once

#include <memory>

#include "ostrel/error.h"
#include "ostrel/value.h"

namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace plg::plgbase {

// A document: a copy of a document argument, the pairs of a StrMap, JSON text or bytes
// ("{...}" or "[...]", longer than 2 bytes), or URL form text holding "="; none for any
// other argument or an empty list; the parser's error for malformed JSON.
ostrel::Result<std::shared_ptr<myproj::wrapper::SuperValue>> NewSVArgs(bool cache,
                                                                       const ostrel::Args& args);

}  // namespace plg::plgbase
