# Tests of the emulator itself (emu/), which the card and receiver tests trust.
vorqi_add_test(emu_trap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_trap_test.cpp
  LIBS varek_card vorqi_emu
  THREADED)

vorqi_add_test(emu_dma_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_dma_engine_test.cpp
  LIBS varek_card vorqi_emu
  THREADED)

vorqi_add_test(emu_locks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_locks_test.cpp
  LIBS varek_card vorqi_emu)

# The contiguous-memory path of the receivers' ring buffer on the emulated driver.
vorqi_add_test(cmem_allocate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmem_allocate_test.cpp
  LIBS varek_receivers vorqi_emu)

vorqi_add_test(emu_faults_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emu_faults_test.cpp
  LIBS vorqi_emu)
