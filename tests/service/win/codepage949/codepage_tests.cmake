# The service edge under code page 949 (included from tests/service/CMakeLists.txt).
# A ko_KR.UTF-8 locale is generated into the build folder; the test program runs in a Wine
# prefix of its own (wineprefix-ko) whose wineserver starts with that locale, so GetACP()
# is 949 there.
find_program(VELMORA_LOCALEDEF localedef)
if(VELMORA_LOCALEDEF AND CMAKE_CROSSCOMPILING)
  set(locale_dir ${CMAKE_BINARY_DIR}/locale)
  add_custom_command(OUTPUT ${locale_dir}/ko_KR.UTF-8/LC_CTYPE
    COMMAND ${CMAKE_COMMAND} -E make_directory ${locale_dir}
    COMMAND ${VELMORA_LOCALEDEF} -i ko_KR -f UTF-8 ${locale_dir}/ko_KR.UTF-8
    COMMENT "Generating the ko_KR.UTF-8 locale for the code page 949 test")
  add_custom_target(velmora_locale_ko ALL DEPENDS ${locale_dir}/ko_KR.UTF-8/LC_CTYPE)

  add_executable(win_codepage949_test ${CMAKE_CURRENT_LIST_DIR}/codepage949_test.cpp)
  target_link_libraries(win_codepage949_test PRIVATE velmora_test_support_win GTest::gtest_main)
  target_compile_definitions(win_codepage949_test PRIVATE VELMORA_TEST_DATA_DIR="${VELMORA_TEST_DATA_DIR}")
  add_dependencies(win_codepage949_test velmora_locale_ko)
  add_test(NAME win_codepage949
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-in-locale.sh ${locale_dir} ko_KR.UTF-8
      ${CMAKE_BINARY_DIR}/wineprefix-ko $<TARGET_FILE:win_codepage949_test>)
  set_tests_properties(win_codepage949 PROPERTIES TIMEOUT 600)
endif()
