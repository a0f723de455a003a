# Every extension module of the package: one line each. A line whose source is not
# written yet is skipped, so the list can name modules ahead of their code.
function(vek_module_if_present dotted src)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    vek_module(${dotted} ${src})
  endif()
endfunction()

# toolkit checks (test-only modules)
vek_module(vek._testing.tka src/vek/_testing/tka.cpp)
vek_module(vek._testing.tkb src/vek/_testing/tkb.cpp)

# core: session, references, proxies
vek_module_if_present(vek.core.methods src/vek/core/methods.cpp)
vek_module_if_present(vek.core.sarnow src/vek/core/sarnow.cpp)
vek_module_if_present(vek.core.vector src/vek/core/vector.cpp)
vek_module_if_present(vek.core.series src/vek/core/series.cpp)
vek_module_if_present(vek.core.number src/vek/core/number.cpp)
vek_module_if_present(vek.core.boolean src/vek/core/boolean.cpp)
vek_module_if_present(vek.core.bytes src/vek/core/bytes.cpp)

# algo: in-database model classes
foreach(name dt nb rf nn xgb km em svd nmf esa ar)
  vek_module_if_present(vek.algo.${name} src/vek/algo/${name}.cpp)
endforeach()
