# Tests of the card class (card/) against the emulator linked into them.
vorqi_add_test(card_open_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_open_test.cpp
  LIBS varek_card vorqi_emu)

vorqi_add_test(card_dma_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_dma_test.cpp
  LIBS varek_card vorqi_emu)

vorqi_add_test(card_names_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_names_test.cpp
  LIBS varek_card)
