# The server's tests (included from tests/server/CMakeLists.txt after the test programs
# are defined): the server test programs get the IDL header and identifiers, and one
# script test checks the module image itself (exports, imports, resources, version block).
foreach(source ${tests})
  get_filename_component(name ${source} NAME_WE)
  if(name MATCHES "^(server|registration|late_binding)_" AND TARGET Velmora)
    target_link_libraries(win_${name} PRIVATE velmora_server_idl)
  endif()
endforeach()
# The module record is tested on its own, over test object maps.
if(TARGET win_server_module_record_test)
  target_sources(win_server_module_record_test PRIVATE ${PROJECT_SOURCE_DIR}/server/ModuleRecord.cpp)
endif()

if(TARGET Velmora)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(VELMORA_WRESTOOL wrestool REQUIRED)
  # The interpreter by its path: the imported target for the interpreter would be run
  # through the cross-compiling emulator, that is Wine, which reports success at once.
  add_test(NAME server_module_image
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/server_module_image.py
      --objdump ${CMAKE_OBJDUMP} --wrestool ${VELMORA_WRESTOOL}
      --script ${PROJECT_SOURCE_DIR}/server/Velmora.rgs
      $<TARGET_FILE:Velmora>)
  set_tests_properties(server_module_image PROPERTIES LABELS ${VELMORA_DLL_LABEL})
endif()
