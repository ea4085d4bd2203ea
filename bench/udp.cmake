# The UDP forwarding benchmark's baseline forwarder (bench/udp_forward.sh runs it).
add_executable(vorqi-bench-udp-relay ${CMAKE_CURRENT_LIST_DIR}/udp_relay.cpp)
target_link_libraries(vorqi-bench-udp-relay PRIVATE vorqi_udp_tools)
