# Given as -DCMAKE_PROJECT_INCLUDE=... by bench/run: adds the load tools to a
# build without tests (the optimised relay build), once the top-level
# CMakeLists has defined every library they use.
get_filename_component(TOLVAREN_LOAD_CMAKE ${CMAKE_CURRENT_LIST_DIR}/../load.cmake ABSOLUTE)
# Deferred arguments are expanded when the call runs, so pass the variable.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${TOLVAREN_LOAD_CMAKE})
