# libFuzzer targets: one fuzz/<name>.cpp per parser, each defining
# LLVMFuzzerTestOneInput, with its seed corpus in fuzz/corpus/<name>/.
#
# TESSARY_FUZZ=ON (clang) builds fuzz_<name> against the fuzzing engine. Targets whose
# input holds JSON also bring a structure-aware mutator (fuzz/json_mutator.hpp) and name
# their dictionary in a "// Dictionary:" line.
# TESSARY_TESTS=ON builds fuzz_regression, which links every entry point under its own
# name and feeds each corpus file through it without the engine, one CTest test per
# target, so an input that once crashed keeps being checked by the ordinary build.
file(GLOB TESSARY_FUZZ_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/*.cpp")

# toml++ (header only here) is the reference reader the TOML document target checks
# its values against; it is never part of the application.
if(TESSARY_FUZZ OR TESSARY_TESTS)
  find_path(TESSARY_TOMLPLUSPLUS_INCLUDE toml++/toml.h REQUIRED)
endif()

if(TESSARY_FUZZ)
  foreach(src IN LISTS TESSARY_FUZZ_SOURCES)
    get_filename_component(target "${src}" NAME_WE)
    add_executable(fuzz_${target} ${src})
    tessary_layer_of("${src}" layer)
    target_link_libraries(fuzz_${target} PRIVATE ${layer})
    target_include_directories(fuzz_${target} SYSTEM PRIVATE "${TESSARY_TOMLPLUSPLUS_INCLUDE}")
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()

if(TESSARY_TESTS)
  set(gen_dir "${CMAKE_BINARY_DIR}/generated/fuzz_regression")
  set(wrapped "")
  set(table "")
  set(layers "")
  foreach(src IN LISTS TESSARY_FUZZ_SOURCES)
    get_filename_component(target "${src}" NAME_WE)
    tessary_layer_of("${src}" layer)
    list(APPEND layers ${layer})
    # Batched with other targets (below): the entry point's name is set anew for each.
    file(CONFIGURE OUTPUT "${gen_dir}/${target}.cpp" CONTENT
         "#define TESSARY_FUZZ_REGRESSION\n#undef LLVMFuzzerTestOneInput\n#define LLVMFuzzerTestOneInput tessary_fuzz_${target}\n#include \"${src}\"\n")
    list(APPEND wrapped "${gen_dir}/${target}.cpp")
    string(APPEND table "TESSARY_FUZZ_TARGET(${target})\n")
  endforeach()
  file(CONFIGURE OUTPUT "${gen_dir}/targets.inc" CONTENT "${table}")
  # The targets are compiled in unity batches on the libraries' precompiled header: each
  # on its own, they took longer to build than any test folder.
  tessary_unity_sources(fuzz_regression wrapped ${wrapped})
  add_executable(fuzz_regression "${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_regression.cpp" ${wrapped})
  target_precompile_headers(fuzz_regression REUSE_FROM tessary_base)
  target_include_directories(fuzz_regression PRIVATE "${gen_dir}" "${CMAKE_SOURCE_DIR}/fuzz")
  list(REMOVE_DUPLICATES layers)
  target_link_libraries(fuzz_regression PRIVATE ${layers})
  target_include_directories(fuzz_regression SYSTEM PRIVATE "${TESSARY_TOMLPLUSPLUS_INCLUDE}")
  foreach(src IN LISTS TESSARY_FUZZ_SOURCES)
    get_filename_component(target "${src}" NAME_WE)
    add_test(NAME fuzz_corpus.${target}
             COMMAND fuzz_regression ${target} "${CMAKE_SOURCE_DIR}/fuzz/corpus/${target}")
    set_tests_properties(fuzz_corpus.${target} PROPERTIES TIMEOUT 300
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endforeach()
endif()
