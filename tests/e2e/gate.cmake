# The Gate connector through the host against the fake Gate over TLS.
add_executable(e2e_gate_test gate_test.cpp)
target_link_libraries(e2e_gate_test e2e_process exchange_proto runner_proto testkit_gate
  GTest::gtest_main)
add_dependencies(e2e_gate_test tarnwell)
gtest_discover_tests(e2e_gate_test PROPERTIES TIMEOUT 120)
