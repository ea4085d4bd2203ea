# Tests of the consumers and the network endpoint (consumers/).
vorqi_add_test(endpoint_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_test.cpp
  LIBS varek_endpoint)
