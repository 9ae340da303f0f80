# The release facts compiled into the executable: its version and the key set that
# release manifests must be signed with. Both are build inputs:
#   -DTESSARY_VERSION=1.2.3                  (three dot-separated numbers)
#   -DTESSARY_RELEASE_KEYS=/path/keys.json   (schemaVersion 1, algorithm, keys[{id, publicKey}])
# They land in a fixed-size slot of the executable (src/base/release_stamp.cpp), so a
# test can make a build of another version or key set from a copy of one build.
set(TESSARY_VERSION "1.0.0" CACHE STRING "Release version of this build")
set(TESSARY_RELEASE_KEYS "${CMAKE_SOURCE_DIR}/data/release-keys.json" CACHE FILEPATH
    "Release manifest keys this build trusts")
if(NOT TESSARY_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "TESSARY_VERSION must be three dot-separated numbers, not '${TESSARY_VERSION}'")
endif()
file(READ "${TESSARY_RELEASE_KEYS}" tessary_release_keys_text)
string(JSON tessary_release_keys_compact ERROR_VARIABLE keys_error GET "${tessary_release_keys_text}" keys)
if(keys_error)
  message(FATAL_ERROR "${TESSARY_RELEASE_KEYS} holds no key list: ${keys_error}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSARY_RELEASE_KEYS}")
string(REPLACE "\n" " " tessary_release_keys_text "${tessary_release_keys_text}")
set(TESSARY_RELEASE_STAMP_JSON "{\"version\": \"${TESSARY_VERSION}\", \"keys\": ${tessary_release_keys_text}}")
configure_file("${CMAKE_SOURCE_DIR}/cmake/release_stamp.inc.in" "${CMAKE_BINARY_DIR}/generated/release_stamp.inc" @ONLY)
