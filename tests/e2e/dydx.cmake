# The dYdX connector through the host against the fake dYdX over TLS.
add_executable(e2e_dydx_test dydx_test.cpp)
target_link_libraries(e2e_dydx_test e2e_process exchange_proto runner_proto testkit_dydx
  GTest::gtest_main)
add_dependencies(e2e_dydx_test tarnwell)
gtest_discover_tests(e2e_dydx_test PROPERTIES TIMEOUT 120)
