# The release that the update end-to-end test installs: the same program built as the next patch
# version, with its own demo bundle, laid out as an application folder in <build>/e2e-next
# (bin/velmora-desktop and resources/). The program links the shell library with its own
# definitions of the version and the bundle digest, which the linker then takes instead of the
# library's.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _velmora_version_parts "${VELMORA_APP_VERSION}")
if(NOT _velmora_version_parts)
  message(STATUS "VELMORA_APP_VERSION ${VELMORA_APP_VERSION} is not major.minor.patch: no update end-to-end test")
  return()
endif()
math(EXPR _velmora_next_patch "${CMAKE_MATCH_3} + 1")
set(VELMORA_E2E_NEXT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${_velmora_next_patch}")
set(VELMORA_E2E_NEXT_FOLDER "${PROJECT_BINARY_DIR}/e2e-next")
set(_next_generated "${VELMORA_E2E_NEXT_FOLDER}-generated")
set(_next_stamp "${_next_generated}/bundle.stamp")
file(GLOB_RECURSE _next_webui_files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/fixtures/webui/*")
add_custom_command(
  OUTPUT "${_next_stamp}"
  BYPRODUCTS "${_next_generated}/digest.cpp"
  COMMAND "${VELMORA_BUNDLE_PYTHON}" "${PROJECT_SOURCE_DIR}/tools/make_bundle.py"
          --backend "${PROJECT_SOURCE_DIR}/tests/fixtures/fake_backend.py" --entrypoint launch_backend.py
          --webui "${PROJECT_SOURCE_DIR}/tests/fixtures/webui" --out "${VELMORA_E2E_NEXT_FOLDER}/resources"
          --desktop-version "${VELMORA_E2E_NEXT_VERSION}" --core-version "${VELMORA_E2E_NEXT_VERSION}"
          --python "${VELMORA_BUNDLE_PYTHON}" --digest-source "${_next_generated}/digest.cpp"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_next_stamp}"
  DEPENDS "${PROJECT_SOURCE_DIR}/tools/make_bundle.py" "${PROJECT_SOURCE_DIR}/tests/fixtures/fake_backend.py"
          ${_next_webui_files}
  COMMENT "Laying out the next version's bundle in ${VELMORA_E2E_NEXT_FOLDER}"
  VERBATIM)
velmora_write_app_version_source("${_next_generated}/app_version.cpp" "${VELMORA_E2E_NEXT_VERSION}")
set_source_files_properties("${_next_generated}/digest.cpp" PROPERTIES GENERATED TRUE)
add_executable(velmora-desktop-next "${PROJECT_SOURCE_DIR}/src/main.cpp" "${_next_generated}/app_version.cpp"
               "${_next_generated}/digest.cpp" "${_next_stamp}")
set_target_properties(velmora-desktop-next PROPERTIES OUTPUT_NAME velmora-desktop
                      RUNTIME_OUTPUT_DIRECTORY "${VELMORA_E2E_NEXT_FOLDER}/bin")
target_link_libraries(velmora-desktop-next PRIVATE velmora_shell velmora_framework_gtk)
