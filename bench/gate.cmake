# Gate's public stream frames decoded as the keeper does: frames/s and allocations per frame.
add_executable(gate_decode_bench gate_decode_bench.cpp)
target_link_libraries(gate_decode_bench testkit_alloc_count exchange_gate benchmark::benchmark)
