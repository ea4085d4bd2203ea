# Tests of the recording consumer (consumers/FileWriter).
vorqi_add_test(file_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_writer_test.cpp
  LIBS varek_file_writer
  THREADED)
