# The hardening suite: vorqi and vorqi-card run as a user would against awkward input, a
# difficult emulated card and failing driver requests.
vorqi_add_test(hardening_datagram_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardening_datagram_test.cpp
  LIBS vorqi_integration_support
  INTEGRATION)
add_dependencies(hardening_datagram_test vorqi)

vorqi_add_test(hardening_requests_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hardening_requests_test.cpp
  LIBS vorqi_integration_support
  INTEGRATION)
add_dependencies(hardening_requests_test vorqi vorqi-card vorqi_emu)
