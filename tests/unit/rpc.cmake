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
