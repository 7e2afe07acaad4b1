# velmora.exe's scan and rekey on databases under Wine, through Wine's ODBC (odbc32), which
# hands the calls to the machine's unixODBC and its Linux drivers: the Python suites of
# tests/rekey with VELMORA_EXE naming velmora_under_wine.sh, which becomes velmora.exe in
# the suite's own prefix. Each suite has its prefix, its session started by a fixture and its
# wineserver stopped by another at the end. The drivers are those of the program's bitness;
# PostgreSQL's is the Unicode one (see database.py); scan takes its key from the machine's
# setting (see fixture.py); the Unix locale is C.UTF-8,
# in which Wine's ANSI code page is 1252, the one the suites' texts are judged in on Linux.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(loader --wine64)
  set(driver_dir /usr/lib/x86_64-linux-gnu/odbc)
else()
  set(loader "")
  set(driver_dir /usr/lib/i386-linux-gnu/odbc)
endif()

# velmora_wine_rekey_test(NAME FILE [SELECTOR...]): FILE's tests named by the selectors (a
# class, or class.test_name; none: every class) as the test rekey.NAME. Under Wine each suite
# costs about twice its native time, so PostgreSQL's concurrency is left to the native build
# and the shapes and SQLite's concurrency to the x64 build, keeping the test run near 30
# minutes on two cores.
function(velmora_wine_rekey_test name file)
  set(prefix ${CMAKE_BINARY_DIR}/wineprefix-rekey-${name})
  add_test(NAME rekey.${name}.start_wine COMMAND ${VELMORA_WINE_RUN} ${prefix} cmd /c exit)
  add_test(NAME rekey.${name}.stop_wineserver COMMAND ${VELMORA_WINE_STOP} ${prefix})
  set_tests_properties(rekey.${name}.start_wine PROPERTIES FIXTURES_SETUP rekey_${name}_prefix TIMEOUT 300)
  set_tests_properties(rekey.${name}.stop_wineserver PROPERTIES FIXTURES_CLEANUP rekey_${name}_prefix)
  add_test(NAME rekey.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${file} -v ${ARGN}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(rekey.${name} PROPERTIES TIMEOUT 900 LABELS velmora_cli
    FIXTURES_REQUIRED rekey_${name}_prefix
    ENVIRONMENT "VELMORA_EXE=${CMAKE_CURRENT_SOURCE_DIR}/win/velmora_under_wine.sh;VELMORA_WINE_PROGRAM=$<TARGET_FILE:velmora>;VELMORA_WINE_RUN=${VELMORA_WINE_RUN};VELMORA_WINE_LOADER=${loader};VELMORA_TEST_PREFIX=${prefix};VELMORA_ODBC_DRIVER_DIR=${driver_dir};VELMORA_SCAN_KEY_FROM_SETTING=1;VELMORA_POSTGRES_DRIVER=PostgreSQL Unicode;LC_ALL=C.UTF-8;VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

velmora_wine_rekey_test(WineCommandTest win/wine_command_test.py)
velmora_wine_rekey_test(SqliteRekeyTest sqlite_test.py SqliteRekeyTest)
velmora_wine_rekey_test(PostgresRekeyTest postgres_test.py PostgresRekeyTest)
velmora_wine_rekey_test(TextKeysTest text_keys_test.py SqliteTextKeysTest PostgresTextKeysTest)
# The table shapes and SQLite's concurrency in the x64 build only: the engine is the same
# code in both, and the x86 build's own ODBC path (its drivers, its pointers) is run above.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  velmora_wine_rekey_test(SqliteShapesTest shapes_test.py SqliteShapesTest)
  velmora_wine_rekey_test(PostgresShapesTest shapes_test.py PostgresShapesTest)
  velmora_wine_rekey_test(SqliteConcurrencyTest concurrency_test.py SqliteConcurrencyTest)
  # The recorded stream cases on a pipe and from --input FILE (Windows' own file checks);
  # standard output redirected onto the input file is a Unix redirection here, which
  # velmora.exe cannot compare with a Windows file (see the test).
  velmora_wine_rekey_test(RecordedStreamTest stream_test.py
    RecordedStreamTest.test_rekey_writes_what_it_wrote_before_on_a_pipe_and_from_a_file
    RecordedStreamTest.test_scan_reads_a_file_as_it_reads_a_pipe
    RecordedStreamTest.test_a_pipe_or_a_missing_file_is_refused_at_once)
endif()
