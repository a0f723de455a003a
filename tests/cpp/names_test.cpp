#include <gtest/gtest.h>

#include "pure/names.hpp"

TEST(Mangle, PrivateNamesTakeTheClassName) {
  struct Case { const char* cls; const char* name; const char* want; };
  const Case cases[] = {
      {"_Vector", "__shape", "_Vector__shape"},
      {"_Sarnow", "__addSessionRef", "_Sarnow__addSessionRef"},
      {"Point", "__x", "_Point__x"},
      {"__Odd", "__x", "_Odd__x"},      // leading underscores of the class go
      {"Point", "__init__", "__init__"},  // dunder names are not private
      {"Point", "_x", "_x"},
      {"Point", "__", "__"},
      {"___", "__x", "__x"},            // a class of underscores only
  };
  for (const auto& c : cases) EXPECT_EQ(vk::mangle(c.cls, c.name), c.want) << c.cls << " " << c.name;
}
