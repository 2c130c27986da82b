# FTX's stream frames decoded and applied as the keeper does: frames/s and allocations per frame.
add_executable(ftx_decode_bench ftx_decode_bench.cpp alloc_count.cpp)
target_link_libraries(ftx_decode_bench exchange_ftx benchmark::benchmark)
