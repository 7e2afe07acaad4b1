# velmora_library(NAME DIR [LIBS ...]): a static library made of the portable sources
# of DIR (*.cpp) plus, on Windows, those of DIR/win (*.cpp). Headers sit next to sources
# and are included as "folder/Header.h" from the repository root.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;WIN_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    file(GLOB win_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/*.cpp)
    list(APPEND sources ${win_sources})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(WIN32 AND ARG_WIN_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_WIN_LIBS})
  endif()
endfunction()
