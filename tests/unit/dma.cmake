# Tests of the PCIe DMA receiver (receivers/VarekDmaReceiver).
vorqi_add_test(dma_receiver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dma_receiver_test.cpp
  LIBS varek_receivers
  THREADED)

vorqi_add_test(dma_card_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dma_card_test.cpp
  LIBS varek_receivers vorqi_emu
  THREADED)
