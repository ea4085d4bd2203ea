# vorqid and vorqi-ctl run as a user would: the UDP tools on loopback, the emulated card
# preloaded for PCIe streams, the service called through its generated client classes.
vorqi_add_test(vorqid_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vorqid_test.cpp
  LIBS vorqi_integration_support varek_rpc
  INTEGRATION)
add_dependencies(vorqid_test vorqid vorqi-ctl vorqi-udp-source vorqi-udp-sink vorqi_emu)
