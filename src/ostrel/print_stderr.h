// The one way texts reach standard error: every warning and error line the program prints
// there goes through PrintStderr, so tests can take the texts over with a sink of their own.
#pragma once

#include <functional>
#include <string_view>

namespace ostrel {

// Writes the text as it stands (no line feed added) with one write call, so texts of
// different threads do not interleave.
void PrintStderr(std::string_view text);

using StderrSink = std::function<void(std::string_view text)>;
// Sends every later text to sink (none: standard error again); returns the sink before.
StderrSink SetStderrSink(StderrSink sink);

}  // namespace ostrel
