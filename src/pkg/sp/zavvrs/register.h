// Package start of the VRS request client: its connection type, the sharing key of its
// settings and the storage of the shared clients.
#pragma once

#include <string>

#include "ostrel/connect_object_ref.h"
#include "ostrel/strmap.h"
#include "ostrel/value.h"

namespace pkg::zavvrs {

// The sharing key of a settings map: `startvrsid`, `exinfo`, `debug` and the "req." and
// "resp." settings, query-escaped, sorted and joined by "&".
std::string ZavVrsSharingKey(const ostrel::StrMap& conf);
// The factory entry "sp.zavvrs": the first argument must be a StrMap.
ostrel::Result<ostrel::Value> CheckGetZavVrsReqCli(const ostrel::Args& args);
// The storage of the clients.
ostrel::ConnectObjectRefStorage& ZavVrsStorage();

// Registers "sp.zavvrs" with the factory; once per process.
void RegisterZavVrs();

}  // namespace pkg::zavvrs
