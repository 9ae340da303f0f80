# The embedded front end. Three steps, each rerun only when its inputs change:
#   1. the pinned npm packages into the build folder (scripts/node_packages.sh);
#   2. the front-end build (esbuild; brotli-compressed assets and the font files);
#   3. tessary_embed_frontend packs both into a C++ source of the shell library.
find_program(TESSARY_NODE node REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(TESSARY_FRONTEND_DIR "${CMAKE_SOURCE_DIR}/frontend")
set(TESSARY_FRONTEND_NODE "${CMAKE_BINARY_DIR}/frontend-node")
set(TESSARY_FRONTEND_OUT "${CMAKE_BINARY_DIR}/frontend")
set(frontend_stamp "${TESSARY_FRONTEND_NODE}/installed.stamp")
add_custom_command(
  OUTPUT "${frontend_stamp}"
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/node_packages.sh" "${TESSARY_FRONTEND_NODE}" frontend
  COMMAND ${CMAKE_COMMAND} -E touch "${frontend_stamp}"
  DEPENDS "${TESSARY_FRONTEND_DIR}/package.json" "${TESSARY_FRONTEND_DIR}/package-lock.json"
          "${CMAKE_SOURCE_DIR}/scripts/node_packages.sh"
  COMMENT "Installing the front end's npm packages"
  VERBATIM)

file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
  "${TESSARY_FRONTEND_DIR}/src/*" "${TESSARY_FRONTEND_DIR}/styles/*"
  "${TESSARY_FRONTEND_DIR}/pages/*" "${TESSARY_FRONTEND_DIR}/tools/*")
set(frontend_tables "${TESSARY_FRONTEND_OUT}/embed/assets.tsv" "${TESSARY_FRONTEND_OUT}/embed/fonts.tsv")
add_custom_command(
  OUTPUT ${frontend_tables}
  COMMAND "${TESSARY_NODE}" "${TESSARY_FRONTEND_DIR}/build.mjs"
          --node-modules "${TESSARY_FRONTEND_NODE}/node_modules" --out "${TESSARY_FRONTEND_OUT}"
  DEPENDS "${frontend_stamp}" "${TESSARY_FRONTEND_DIR}/build.mjs" ${frontend_sources}
  COMMENT "Building the front end"
  VERBATIM)

add_executable(tessary_embed_frontend tools/embed/frontend_pack.cpp)
set(frontend_cpp "${TESSARY_GENERATED_DIR}/embedded_frontend.cpp")
add_custom_command(
  OUTPUT "${frontend_cpp}"
  COMMAND tessary_embed_frontend "${frontend_cpp}" ${frontend_tables}
  DEPENDS tessary_embed_frontend ${frontend_tables}
  COMMENT "Packing the front end"
  VERBATIM)
target_sources(tessary_shell PRIVATE "${frontend_cpp}")
target_link_libraries(tessary_shell PUBLIC PkgConfig::BROTLIDEC)

if(TESSARY_TESTS)
  set(frontend_modules "${TESSARY_FRONTEND_NODE}/node_modules")
  # The logic of the store, notices, error guidance, languages and formats.
  add_test(NAME frontend.unit
           COMMAND "${TESSARY_NODE}" "${CMAKE_SOURCE_DIR}/tests/frontend/run-unit.mjs"
                   --node-modules "${frontend_modules}" --out "${CMAKE_BINARY_DIR}/frontend-unit")
  add_test(NAME frontend.typecheck
           COMMAND "${TESSARY_NODE}" "${CMAKE_SOURCE_DIR}/tests/frontend/typecheck.mjs"
                   --node-modules "${frontend_modules}" --out "${CMAKE_BINARY_DIR}/frontend-typecheck")
  # The built pages in Debian's Chromium against a real "tessary --rpc" process; the
  # screenshots and the first-paint figure are left in frontend-screenshots/. Each file is
  # an entry of its own, run by one Node process with one browser and one core shared by
  # its cases, so that CTest spreads the files over its parallel runs. A case that takes
  # minutes gets an entry of its own as well ("<file>|<start of its name>|<entry>"), its
  # file's entry running the rest. An entry in which no case passed fails: a name that no
  # longer matches must not leave an entry that tests nothing.
  set(browser_dir "${CMAKE_SOURCE_DIR}/tests/frontend/browser")
  set(browser_cases_alone
      "frontend|screenshots of every surface|screenshots")
  file(GLOB browser_files CONFIGURE_DEPENDS "${browser_dir}/*.test.mjs")
  set(browser_environment
      "TESSARY_BINARY=$<TARGET_FILE:tessary>;TESSARY_FRONTEND_SITE=${TESSARY_FRONTEND_OUT}/site;TESSARY_FRONTEND_NODE_MODULES=${frontend_modules};TESSARY_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/frontend-screenshots")
  set(browser_none_passed " pass 0\n")
  foreach(browser_file IN LISTS browser_files)
    get_filename_component(stem "${browser_file}" NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" stem "${stem}")
    set(rest "")
    foreach(alone IN LISTS browser_cases_alone)
      string(REPLACE "|" ";" parts "${alone}")
      list(GET parts 0 alone_file)
      list(GET parts 1 alone_name)
      list(GET parts 2 alone_entry)
      if(alone_file STREQUAL stem)
        add_test(NAME frontend.browser.${stem}.${alone_entry}
                 COMMAND "${TESSARY_NODE}" --test-reporter=spec "--test-name-pattern=^${alone_name}" "${browser_file}")
        set_tests_properties(frontend.browser.${stem}.${alone_entry} PROPERTIES TIMEOUT 900
          ENVIRONMENT "${browser_environment}" FAIL_REGULAR_EXPRESSION "${browser_none_passed}")
        string(APPEND rest "|${alone_name}")
      endif()
    endforeach()
    # Node's runner matches the pattern against its root as well, named "<root>", and runs
    # every case of a root that matches: the root is left out with the cases.
    set(pattern "")
    if(NOT rest STREQUAL "")
      set(pattern "--test-name-pattern=^(?!<root>$${rest})")
    endif()
    add_test(NAME frontend.browser.${stem} COMMAND "${TESSARY_NODE}" --test-reporter=spec ${pattern} "${browser_file}")
    set_tests_properties(frontend.browser.${stem} PROPERTIES TIMEOUT 900
      ENVIRONMENT "${browser_environment}" FAIL_REGULAR_EXPRESSION "${browser_none_passed}")
  endforeach()
endif()
