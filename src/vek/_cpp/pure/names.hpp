// Name helpers that need no interpreter.
#pragma once
#include <string>

namespace vk {

// The name under which Python stores a private attribute `name` (two leading
// underscores, not ending in two) of a class `cls`: "_Vector" + "__shape" ->
// "_Vector__shape". Other names, and classes made only of underscores, keep `name`.
std::string mangle(const std::string& cls, const std::string& name);

}  // namespace vk
