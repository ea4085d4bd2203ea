# Integration tests of the UDP source and sink tools.
vorqi_add_test(tools_udp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_udp_test.cpp
  LIBS vorqi_integration_support
  INTEGRATION)
add_dependencies(tools_udp_test vorqi-udp-source vorqi-udp-sink)
