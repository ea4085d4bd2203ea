# Tests of the card class (card/) against the emulator linked into them.
# Every test that opens a card runs the emulated card's DMA engine thread,
# so those tests run under the thread sanitizer too.
vorqi_add_test(card_open_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_open_test.cpp
  LIBS varek_card vorqi_emu
  THREADED)

vorqi_add_test(card_dma_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_dma_test.cpp
  LIBS varek_card vorqi_emu
  THREADED)

vorqi_add_test(card_names_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_names_test.cpp
  LIBS varek_card)
