# Every extension module of the package: one line each.

# toolkit checks (test-only modules)
vek_module(vek._testing.tka src/vek/_testing/tka.cpp)
vek_module(vek._testing.tkb src/vek/_testing/tkb.cpp)
