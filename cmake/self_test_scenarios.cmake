# The self-test scenarios of the main window ("--smoke" runs), compiled into the window
# shell as plain texts: the shared prelude and one script per scenario.
set(TESSARY_SCENARIO_DIR "${CMAKE_SOURCE_DIR}/src/shell/self_test_scenarios")
set(scenario_names prelude comprehensive setup_update reminders tray performance window_lifecycle theme
    application_reset renderer_restart provider_switch routing universal)
set(scenario_pack_args "")
set(scenario_files "")
foreach(name IN LISTS scenario_names)
  list(APPEND scenario_pack_args --plain "self_test_${name}_script=${TESSARY_SCENARIO_DIR}/${name}.js")
  list(APPEND scenario_files "${TESSARY_SCENARIO_DIR}/${name}.js")
endforeach()
set(scenarios_cpp "${TESSARY_GENERATED_DIR}/embedded_self_test_scenarios.cpp")
add_custom_command(
  OUTPUT "${scenarios_cpp}"
  COMMAND tessary_embed_pack "${scenarios_cpp}" --namespace tessary::shell ${scenario_pack_args}
  DEPENDS tessary_embed_pack ${scenario_files}
  COMMENT "Packing the self-test scenarios"
  VERBATIM)
target_sources(tessary_shell PRIVATE "${scenarios_cpp}")
