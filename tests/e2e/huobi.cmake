# The Huobi connector through the host against the fake Huobi over TLS.
add_executable(e2e_huobi_test huobi_test.cpp)
target_link_libraries(e2e_huobi_test e2e_process exchange_proto runner_proto testkit_huobi
  GTest::gtest_main)
add_dependencies(e2e_huobi_test tarnwell)
gtest_discover_tests(e2e_huobi_test PROPERTIES TIMEOUT 120)
