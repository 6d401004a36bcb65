// Capabilities that plug-ins offer around documents: taking a configuration, answering a
// request document, taking a list, and filling a status document. Each lives in a small
// header of its own that only forward-declares the handle.
#pragma once

#include "MyProj/wrapper/fill_json_status.h"
#include "MyProj/wrapper/reload_conf.h"
#include "MyProj/wrapper/reload_list.h"
#include "MyProj/wrapper/sv_request.h"
