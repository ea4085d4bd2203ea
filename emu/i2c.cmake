# The card's I2C master, its bus switches and the monitor chips and FPGA
# monitor registers behind them.
target_sources(vorqi_emu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/EmuI2c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EmuI2cDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EmuMonitor.cpp
)
