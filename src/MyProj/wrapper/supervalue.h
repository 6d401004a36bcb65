// SuperValue: the counted handle on a node of a document through which configurations,
// requests, replies and status reports are read, built, copied, merged, listed and saved.
// This header adds the template members to the class of supervalue_handle.h.
#pragma once

#include "MyProj/wrapper/supervalue_handle.h"
#include "lumic/encoder.h"
#include "lumic/json.h"
#include "lumic/value.h"
#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/io.h"
#include "ostrel/strmap.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

#include "MyProj/wrapper/supervalue_templates.h"
