# Included from the top level: the COM benchmark under Wine, only for Windows builds
# configured with -DVELMORA_WIN_BENCH=ON (scripts/bench.sh does that in its own folder).
option(VELMORA_WIN_BENCH "Build the COM benchmark (Windows builds, run under Wine)" OFF)
if(WIN32 AND VELMORA_WIN_BENCH)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/win ${CMAKE_BINARY_DIR}/bench/win)
endif()
