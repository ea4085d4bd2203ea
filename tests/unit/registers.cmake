# Tests of the register, I2C device and monitoring tables and conversions (card/).
vorqi_add_test(regs_tables_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/regs_map_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i2c_devices_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/monitoring_conversions_test.cpp
  LIBS varek_card)

# Register, I2C and monitoring operations of TavlorCard against the emulator.
# The FIFO timeouts run a busy thread beside the card's polling wait.
vorqi_add_test(regs_card_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/regs_access_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i2c_transactions_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/monitoring_readout_test.cpp
  LIBS varek_card vorqi_emu
  THREADED)
