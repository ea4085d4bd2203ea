# vorqi-card: the card's identity, registers by name, I2C and monitoring for people.
add_executable(vorqi-card
  ${CMAKE_CURRENT_LIST_DIR}/vorqi_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CardTool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MonitorReport.cpp)
target_link_libraries(vorqi-card PRIVATE varek_card)
install(TARGETS vorqi-card RUNTIME DESTINATION bin)
