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
  # screenshots and the first-paint figure are left in frontend-screenshots/.
  add_test(NAME frontend.browser
           COMMAND "${TESSARY_NODE}" --test --test-concurrency=1 "${CMAKE_SOURCE_DIR}/tests/frontend/browser/frontend.test.mjs"
                   "${CMAKE_SOURCE_DIR}/tests/frontend/browser/pages.test.mjs"
                   "${CMAKE_SOURCE_DIR}/tests/frontend/browser/polish.test.mjs")
  set_tests_properties(frontend.browser PROPERTIES TIMEOUT 900 ENVIRONMENT
    "TESSARY_BINARY=$<TARGET_FILE:tessary>;TESSARY_FRONTEND_SITE=${TESSARY_FRONTEND_OUT}/site;TESSARY_FRONTEND_NODE_MODULES=${frontend_modules};TESSARY_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/frontend-screenshots")
endif()
