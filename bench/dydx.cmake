# dYdX's order-book frames decoded as the keeper does, its incremental book
# with 500 levels a side, and the StarkEx order signature: frames/s,
# updates/s, signatures/s and allocations per operation.
add_executable(dydx_decode_bench dydx_decode_bench.cpp)
target_link_libraries(dydx_decode_bench testkit_alloc_count exchange_dydx benchmark::benchmark)
