# The PCIe DMA receiver drives the card through varek_card.
target_sources(varek_receivers PRIVATE ${CMAKE_CURRENT_LIST_DIR}/VarekDmaReceiver.cpp)
target_link_libraries(varek_receivers PUBLIC varek_card)
