// Forward declarations of the document handle, for headers that take handles by reference
// or pointer and need nothing more.
#pragma once

namespace myproj::wrapper {

class SuperValue;

}  // namespace myproj::wrapper
