// Only the carrier of a precompiled header for the tests (tests/CMakeLists.txt).
