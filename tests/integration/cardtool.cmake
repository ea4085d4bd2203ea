# vorqi-card run as a user would, with the emulator preloaded.
vorqi_add_test(cardtool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cardtool_test.cpp
  INTEGRATION)
add_dependencies(cardtool_test vorqi-card vorqi_emu)
