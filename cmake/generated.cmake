# Texts compiled into the executable. Two host tools run at build time:
#   tessary_embed_pack     packs files into a C++ source (zstd frames or plain bytes);
#   tessary_embed_catalog  makes the model-catalog texts from the public catalog snapshot
#                          and the hand-written tables in data/.
# The plain texts are packed first because the catalog generator itself reads the
# compatibility catalog, the reference provider list and the cache-write policies.

set(TESSARY_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(TESSARY_EMBED_DIR "${TESSARY_GENERATED_DIR}/embedded")
file(MAKE_DIRECTORY "${TESSARY_EMBED_DIR}")
set(TESSARY_DATA_DIR "${CMAKE_SOURCE_DIR}/data")
set(TESSARY_SNAPSHOT "${TESSARY_DATA_DIR}/models-dev-snapshot.json")

add_executable(tessary_embed_pack tools/embed/pack.cpp)
target_link_libraries(tessary_embed_pack PRIVATE PkgConfig::ZSTD)

set(plain_cpp "${TESSARY_GENERATED_DIR}/embedded_plain_texts.cpp")
add_custom_command(
  OUTPUT "${plain_cpp}"
  COMMAND tessary_embed_pack "${plain_cpp}" --namespace tessary::catalog
          --plain "compatibility_catalog_text=${TESSARY_DATA_DIR}/compatibility-catalog.json"
          --plain "cache_write_policy_text=${TESSARY_DATA_DIR}/cache-write-policies.json"
          --plain "reference_provider_list_text=${TESSARY_DATA_DIR}/reference-providers.json"
          --plain "setup_links_text=${TESSARY_DATA_DIR}/setup-links.json"
  DEPENDS tessary_embed_pack
          "${TESSARY_DATA_DIR}/compatibility-catalog.json"
          "${TESSARY_DATA_DIR}/cache-write-policies.json"
          "${TESSARY_DATA_DIR}/reference-providers.json"
          "${TESSARY_DATA_DIR}/setup-links.json"
  COMMENT "Packing the plain catalog texts"
  VERBATIM)

# The catalog generator shares the id, capability and price-rule code of the library:
# compiled once, for both (the library's own batches leave these files out).
set(catalog_shared "")
foreach(name IN LISTS TESSARY_CATALOG_GENERATOR_SOURCES)
  list(APPEND catalog_shared "${CMAKE_SOURCE_DIR}/src/catalog/${name}.cpp")
endforeach()
tessary_unity_sources(tessary_catalog_shared catalog_shared ${catalog_shared})
# The generated text stays out of the batches, so that it is made before its compile, and
# needs no precompiled header.
set_source_files_properties("${plain_cpp}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
add_library(tessary_catalog_shared OBJECT ${catalog_shared} "${plain_cpp}")
target_link_libraries(tessary_catalog_shared PUBLIC tessary_base PkgConfig::ICU PkgConfig::RE2)
target_precompile_headers(tessary_catalog_shared REUSE_FROM tessary_base)
add_executable(tessary_embed_catalog tools/embed/catalog_data.cpp $<TARGET_OBJECTS:tessary_catalog_shared>)
target_link_libraries(tessary_embed_catalog PRIVATE tessary_base PkgConfig::ICU PkgConfig::RE2)
target_precompile_headers(tessary_embed_catalog REUSE_FROM tessary_base)

set(catalog_texts
  "${TESSARY_EMBED_DIR}/capability-snapshot.json"
  "${TESSARY_EMBED_DIR}/pricing-rules.json"
  "${TESSARY_EMBED_DIR}/model-catalog.json")
add_custom_command(
  OUTPUT ${catalog_texts}
  COMMAND tessary_embed_catalog "${TESSARY_SNAPSHOT}" "${TESSARY_DATA_DIR}" "${TESSARY_EMBED_DIR}"
  DEPENDS tessary_embed_catalog "${TESSARY_SNAPSHOT}" "${TESSARY_DATA_DIR}/model-catalog.json"
  COMMENT "Generating the model catalog texts"
  VERBATIM)

set(resources_cpp "${TESSARY_GENERATED_DIR}/embedded_resources.cpp")
add_custom_command(
  OUTPUT "${resources_cpp}"
  COMMAND tessary_embed_pack "${resources_cpp}" --namespace tessary::catalog
          --compressed "embedded_model_catalog_resource=${TESSARY_EMBED_DIR}/model-catalog.json"
          --compressed "embedded_capability_snapshot_resource=${TESSARY_EMBED_DIR}/capability-snapshot.json"
          --compressed "embedded_pricing_rules_resource=${TESSARY_EMBED_DIR}/pricing-rules.json"
          --compressed "client_catalog_resource=${TESSARY_DATA_DIR}/client-catalog.json"
  DEPENDS tessary_embed_pack ${catalog_texts} "${TESSARY_DATA_DIR}/client-catalog.json"
  COMMENT "Compressing the embedded resources"
  VERBATIM)

target_sources(tessary_catalog PRIVATE $<TARGET_OBJECTS:tessary_catalog_shared> "${resources_cpp}")

# The dashboard's page, its web fonts (WOFF2, from Debian's fonts-dejavu-web; already
# compressed, so stored as they are) and the page's self-test scripts.
set(TESSARY_FONT_DIR "/usr/share/fonts/woff2/dejavu" CACHE PATH "Directory with the dashboard's WOFF2 fonts")
set(TESSARY_DASHBOARD_DIR "${CMAKE_SOURCE_DIR}/src/dashboard")
set(dashboard_cpp "${TESSARY_GENERATED_DIR}/embedded_dashboard.cpp")
add_custom_command(
  OUTPUT "${dashboard_cpp}"
  COMMAND tessary_embed_pack "${dashboard_cpp}" --namespace tessary::dashboard
          --compressed "dashboard_page_resource=${TESSARY_DASHBOARD_DIR}/page.html"
          --plain "font_dejavu_sans=${TESSARY_FONT_DIR}/DejaVuSans.woff2"
          --plain "font_dejavu_sans_bold=${TESSARY_FONT_DIR}/DejaVuSans-Bold.woff2"
          --plain "font_dejavu_sans_mono=${TESSARY_FONT_DIR}/DejaVuSansMono.woff2"
          --plain "dashboard_smoke_general_script=${TESSARY_DASHBOARD_DIR}/smoke-general.js"
          --plain "dashboard_smoke_performance_script=${TESSARY_DASHBOARD_DIR}/smoke-performance.js"
          --plain "dashboard_smoke_theme_script=${TESSARY_DASHBOARD_DIR}/smoke-theme.js"
          --plain "dashboard_smoke_window_lifecycle_script=${TESSARY_DASHBOARD_DIR}/smoke-window-lifecycle.js"
  DEPENDS tessary_embed_pack
          "${TESSARY_DASHBOARD_DIR}/page.html"
          "${TESSARY_FONT_DIR}/DejaVuSans.woff2"
          "${TESSARY_FONT_DIR}/DejaVuSans-Bold.woff2"
          "${TESSARY_FONT_DIR}/DejaVuSansMono.woff2"
          "${TESSARY_DASHBOARD_DIR}/smoke-general.js"
          "${TESSARY_DASHBOARD_DIR}/smoke-performance.js"
          "${TESSARY_DASHBOARD_DIR}/smoke-theme.js"
          "${TESSARY_DASHBOARD_DIR}/smoke-window-lifecycle.js"
  COMMENT "Packing the dashboard fonts and self-test scripts"
  VERBATIM)
target_sources(tessary_dashboard PRIVATE "${dashboard_cpp}")
