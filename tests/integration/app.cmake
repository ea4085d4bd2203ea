# Integration tests of vorqi itself, run with the UDP tools on loopback.
add_library(vorqi_integration_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ChildProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamTools.cpp)
target_link_libraries(vorqi_integration_support PUBLIC vorqi_udp_tools)

vorqi_add_test(app_forward_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_forward_test.cpp
  LIBS vorqi_integration_support
  INTEGRATION THREADED)

vorqi_add_test(app_run_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_run_test.cpp
  LIBS vorqi_integration_support
  INTEGRATION)
add_dependencies(app_forward_test vorqi vorqi-udp-source vorqi-udp-sink)
add_dependencies(app_run_test vorqi vorqi-udp-source vorqi-udp-sink)

vorqi_add_test(app_mtu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_mtu_test.cpp
  LIBS vorqi_integration_support
  INTEGRATION)
add_dependencies(app_mtu_test vorqi)
