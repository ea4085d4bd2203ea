# Tests of the front end (app/): the command line and the status table.
vorqi_add_test(app_options_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_options_test.cpp
  LIBS vorqi_app)

vorqi_add_test(app_status_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_status_table_test.cpp
  LIBS vorqi_app)
