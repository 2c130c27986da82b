# FTX's stream frames decoded and applied as the keeper does: frames/s and allocations per frame.
add_executable(ftx_decode_bench ftx_decode_bench.cpp)
target_link_libraries(ftx_decode_bench testkit_alloc_count exchange_ftx benchmark::benchmark)
