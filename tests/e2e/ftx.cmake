# The FTX connector through the host against the fake FTX over TLS.
add_executable(e2e_ftx_test ftx_test.cpp)
target_link_libraries(e2e_ftx_test e2e_process exchange_proto runner_proto testkit_ftx
  GTest::gtest_main)
add_dependencies(e2e_ftx_test tarnwell)
gtest_discover_tests(e2e_ftx_test PROPERTIES TIMEOUT 120)
