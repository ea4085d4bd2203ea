#pragma once

// Precompiled once per build for every test program (tests/CMakeLists.txt): the test framework and
// the standard headers that most tests include. Parsing them anew took half of each test's compile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
