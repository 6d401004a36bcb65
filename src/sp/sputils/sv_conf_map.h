// SV2ConfMap: a configuration value (an object of settings, or URL-form text) as the text
// map that stream halves and connection types read.
#pragma once

#include "ostrel/strmap.h"

namespace myproj::wrapper {
class SuperValue;
}

namespace sp::sputils {

// An absent value returns `map` unchanged (null too when none was given). Otherwise, into
// `map` or a new map: an object's `url` member decoded as URL form, then every member as
// key → its text; a text decoded as URL form; any other kind adds nothing.
ostrel::StrMapRef SV2ConfMap(const myproj::wrapper::SuperValue* value, ostrel::StrMapRef map);

}  // namespace sp::sputils
