# The key commands of velmora.exe run as an administrator runs them, in a Wine prefix of
# their own (they write the machine's key setting), with a small tool that reads and plants
# the settings key's access list through the system's own functions; and rekey's key files and
# the setting as its old key, in another prefix.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(velmora_key_list_tool ${CMAKE_CURRENT_LIST_DIR}/key_list_tool.cpp)
target_link_libraries(velmora_key_list_tool PRIVATE advapi32)
target_link_options(velmora_key_list_tool PRIVATE -municode)
if(CMAKE_CROSSCOMPILING)
  velmora_private_prefix(key_commands)
  add_test(NAME key_commands.velmora_exe
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/key_commands_test.py -v
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(key_commands.velmora_exe PROPERTIES TIMEOUT 600 LABELS velmora_cli
    RESOURCE_LOCK wineprefix-key_commands FIXTURES_REQUIRED key_commands_prefix
    ENVIRONMENT "VELMORA_EXE=$<TARGET_FILE:velmora>;VELMORA_KEY_LIST_TOOL=$<TARGET_FILE:velmora_key_list_tool>;VELMORA_WINE_RUN=${VELMORA_WINE_RUN};VELMORA_TEST_PREFIX=${prefix};PYTHONDONTWRITEBYTECODE=1")
  # Key files: rekey's keys from the setting and from key files, in a prefix of their own.
  velmora_private_prefix(key_files)
  add_test(NAME key_files.velmora_exe
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/key_files_test.py -v
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(key_files.velmora_exe PROPERTIES TIMEOUT 600 LABELS velmora_cli
    RESOURCE_LOCK wineprefix-key_files FIXTURES_REQUIRED key_files_prefix
    ENVIRONMENT "VELMORA_EXE=$<TARGET_FILE:velmora>;VELMORA_WINE_RUN=${VELMORA_WINE_RUN};VELMORA_TEST_PREFIX=${prefix};PYTHONDONTWRITEBYTECODE=1")
endif()
