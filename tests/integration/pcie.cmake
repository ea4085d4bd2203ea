# vorqi streaming from the emulated card to vorqi-udp-sink, run as a user would.
vorqi_add_test(pcie_stream_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pcie_stream_test.cpp
  INTEGRATION
  THREADED)
add_dependencies(pcie_stream_test vorqi vorqi-udp-sink vorqi_emu)
