# Tests of the RPC schema (rpc/).
vorqi_add_test(rpc_schema_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_schema_test.cpp
  LIBS varek_rpc)
vorqi_add_test(rpc_wire_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_wire_test.cpp
  LIBS varek_rpc)
vorqi_add_test(rpc_grpc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_grpc_test.cpp
  LIBS varek_rpc
  THREADED)

# The probe is preloaded into the built vorqi. It links only the protobuf
# runtime, so what it finds registered comes from vorqi itself.
find_package(Protobuf REQUIRED)
add_library(rpc_vorqi_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/rpc_vorqi_probe_test.cpp)
target_link_libraries(rpc_vorqi_probe PRIVATE protobuf::libprotobuf ${CMAKE_DL_LIBS})
vorqi_add_test(rpc_vorqi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_vorqi_test.cpp
  INTEGRATION)
target_compile_definitions(rpc_vorqi_test PRIVATE RPC_VORQI_PROBE="$<TARGET_FILE:rpc_vorqi_probe>")
add_dependencies(rpc_vorqi_test rpc_vorqi_probe)
if(TARGET vorqi)
  add_dependencies(rpc_vorqi_test vorqi)
endif()
