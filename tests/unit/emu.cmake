# Tests of the emulator itself (emu/), which the card and receiver tests trust.
vorqi_add_test(emu_trap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_trap_test.cpp
  LIBS varek_card vorqi_emu)

vorqi_add_test(emu_dma_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_dma_engine_test.cpp
  LIBS varek_card vorqi_emu
  THREADED)

vorqi_add_test(emu_locks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_locks_test.cpp
  LIBS varek_card vorqi_emu)
