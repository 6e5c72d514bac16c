# Every fuzz target of tests/fuzz/ also builds as a plain program that replays its seed corpus
# (tests/fuzz/corpus/<target>/) and whatever scripts/fuzz has saved under build/fuzz-findings/,
# so each test run checks the kept inputs with the ordinary compiler.
set(DEPOT_FUZZ_FINDINGS ${CMAKE_SOURCE_DIR}/build/fuzz-findings CACHE PATH
    "Where scripts/fuzz saves the inputs that crashed a fuzz target")
file(GLOB DEPOT_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(fuzz_source ${DEPOT_FUZZ_SOURCES})
  get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
  add_executable(${fuzz_name}_replay ${fuzz_source} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(${fuzz_name}_replay PRIVATE depot_core)
  target_include_directories(${fuzz_name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${fuzz_name}_replay
           COMMAND ${fuzz_name}_replay ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${fuzz_name}
                   --optional ${DEPOT_FUZZ_FINDINGS}/${fuzz_name})
  set_tests_properties(${fuzz_name}_replay PROPERTIES TIMEOUT 600 LABELS fuzz-replay)
endforeach()
