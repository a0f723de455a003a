/*
 * Applies Python's private-name mangling to one attribute name.
 */
#include "pure/names.hpp"

namespace vk {

std::string mangle(const std::string& cls, const std::string& name) {
  const bool private_name = name.size() > 2 && name[0] == '_' && name[1] == '_' &&
                            !(name.size() >= 4 && name.compare(name.size() - 2, 2, "__") == 0);
  if (!private_name || name.find('.') != std::string::npos) return name;
  // Leading underscores of the class are dropped: "__A" with "__x" gives "_A__x".
  const auto first = cls.find_first_not_of('_');
  if (first == std::string::npos) return name;
  return "_" + cls.substr(first) + name;
}

}  // namespace vk
