# Registers and bit fields by name, I2C transactions and board monitoring.
target_sources(varek_card PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RegisterMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/I2cDevices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitoringData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavlorCardRegisters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavlorCardI2c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TavlorCardMonitoring.cpp
)
