# The velmora command's version resource on Windows, from the project's version: what
# Explorer's Details tab, inventory tools and Windows Installer's File table read.
if(NOT WIN32)
  return()
endif()
set(VELMORA_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
configure_file(${PROJECT_SOURCE_DIR}/cli/win/velmora.rc.in ${PROJECT_BINARY_DIR}/cli/velmora.rc @ONLY)
target_sources(velmora PRIVATE ${PROJECT_BINARY_DIR}/cli/velmora.rc)
