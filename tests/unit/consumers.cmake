# Tests of the consumers and the network endpoint (consumers/).
vorqi_add_test(endpoint_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_test.cpp
  LIBS varek_endpoint)

vorqi_add_test(data_consumer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_consumer_test.cpp
  LIBS varek_consumers
  THREADED)

vorqi_add_test(data_sender_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_sender_test.cpp
  LIBS varek_consumers
  THREADED)
