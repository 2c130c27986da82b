# Huobi's gzip public stream frames inflated and decoded as the keeper does:
# frames/s and allocations per frame.
add_executable(huobi_decode_bench huobi_decode_bench.cpp)
target_link_libraries(huobi_decode_bench testkit_alloc_count exchange_huobi benchmark::benchmark ZLIB::ZLIB)
