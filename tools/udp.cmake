# The UDP test-stream tools: a source of consecutive 64-bit counter words and a sink that verifies them.
add_library(vorqi_udp_tools STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CounterPattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamCheck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostPort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ToolArgs.cpp)

add_executable(vorqi-udp-source ${CMAKE_CURRENT_LIST_DIR}/udp_source.cpp)
target_link_libraries(vorqi-udp-source PRIVATE vorqi_udp_tools)

add_executable(vorqi-udp-sink ${CMAKE_CURRENT_LIST_DIR}/udp_sink.cpp)
target_link_libraries(vorqi-udp-sink PRIVATE vorqi_udp_tools)
