# Tests of the receivers (receivers/).
vorqi_add_test(receiver_ring_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_ring_test.cpp
  LIBS varek_receivers)

vorqi_add_test(receiver_thread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiver_thread_test.cpp
  LIBS varek_receivers
  THREADED)

vorqi_add_test(sc_receiver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sc_receiver_test.cpp
  LIBS varek_receivers
  THREADED)

vorqi_add_test(ip_receiver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ip_receiver_test.cpp
  LIBS varek_receivers
  THREADED)

vorqi_add_test(ip_receiver_buffer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ip_receiver_buffer_test.cpp
  LIBS varek_receivers)
