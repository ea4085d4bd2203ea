# The PCIe benchmark's baseline: the emulated card writing with nobody reading (bench/pcie_dma.sh).
add_executable(vorqi-bench-pcie-engine ${CMAKE_CURRENT_LIST_DIR}/pcie_engine.cpp)
target_link_libraries(vorqi-bench-pcie-engine PRIVATE varek_receivers)
