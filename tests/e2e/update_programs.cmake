# The two programs of the update end-to-end test, each laid out as an application folder the way
# `cmake --install` lays one out (bin/velmora-desktop, resources/backend, resources/webui):
#   <build>/e2e-update/current   this build's version
#   <build>/e2e-update/next      the next patch version, the release the test installs
# Both trust a key pair made for this build tree (e2e-update/keys, never part of the sources) in
# place of the release key, so that the test can sign packages. Each program links the shell
# library with its own definitions of the version, the key and the bundle digest, which the
# linker then takes instead of the library's.

# A version with a pre-release or build part has no next patch version to make: the test is left
# out for it, and says so.
find_program(VELMORA_MINISIGN minisign REQUIRED)
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _velmora_version_parts "${VELMORA_APP_VERSION}")
if(NOT _velmora_version_parts)
  message(STATUS "No update end-to-end test: it needs a version major.minor.patch, not ${VELMORA_APP_VERSION}")
  return()
endif()
math(EXPR _velmora_next_patch "${CMAKE_MATCH_3} + 1")
set(VELMORA_E2E_NEXT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${_velmora_next_patch}")
set(VELMORA_E2E_UPDATE_DIR "${PROJECT_BINARY_DIR}/e2e-update")

set(_keys "${VELMORA_E2E_UPDATE_DIR}/keys")
if(NOT EXISTS "${_keys}/key.pub")
  file(MAKE_DIRECTORY "${_keys}")
  execute_process(COMMAND "${VELMORA_MINISIGN}" -G -W -q -p "${_keys}/key.pub" -s "${_keys}/key.sec"
                  RESULT_VARIABLE _keygen OUTPUT_QUIET)
  if(NOT _keygen EQUAL 0)
    message(FATAL_ERROR "minisign could not make the end-to-end key pair in ${_keys}")
  endif()
endif()
execute_process(COMMAND "${VELMORA_BUNDLE_PYTHON}" -c
                  "import base64,sys; print(base64.b64encode(open(sys.argv[1],'rb').read()).decode())"
                  "${_keys}/key.pub"
                OUTPUT_VARIABLE _velmora_e2e_pubkey OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE _e2e_webui_files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/demo/webui/*")
function(velmora_e2e_program name version)
  set(folder "${VELMORA_E2E_UPDATE_DIR}/${name}")
  set(generated "${VELMORA_E2E_UPDATE_DIR}/generated-${name}")
  add_custom_command(
    OUTPUT "${generated}/bundle.stamp"
    BYPRODUCTS "${generated}/digest.cpp"
    COMMAND "${VELMORA_BUNDLE_PYTHON}" "${PROJECT_SOURCE_DIR}/tools/make_bundle.py"
            --backend "${PROJECT_SOURCE_DIR}/demo/backend.py" --entrypoint launch_backend.py
            --webui "${PROJECT_SOURCE_DIR}/demo/webui" --out "${folder}/resources"
            --desktop-version "${version}" --core-version "${version}"
            --python "${VELMORA_BUNDLE_PYTHON}" --digest-source "${generated}/digest.cpp"
    COMMAND "${CMAKE_COMMAND}" -E touch "${generated}/bundle.stamp"
    DEPENDS "${PROJECT_SOURCE_DIR}/tools/make_bundle.py" "${PROJECT_SOURCE_DIR}/demo/backend.py"
            ${_e2e_webui_files}
    COMMENT "Laying out the ${name} program's bundle in ${folder}"
    VERBATIM)
  velmora_write_app_identity_source("${generated}/identity.cpp" "${version}" "${_velmora_e2e_pubkey}")
  set_source_files_properties("${generated}/digest.cpp" PROPERTIES GENERATED TRUE)
  add_executable(velmora-desktop-e2e-${name} "${PROJECT_SOURCE_DIR}/src/shell/main.cpp" "${generated}/identity.cpp"
                 "${generated}/digest.cpp" "${generated}/bundle.stamp")
  set_target_properties(velmora-desktop-e2e-${name} PROPERTIES OUTPUT_NAME velmora-desktop
                        RUNTIME_OUTPUT_DIRECTORY "${folder}/bin")
  target_link_libraries(velmora-desktop-e2e-${name} PRIVATE velmora_shell velmora_framework_gtk)
  # The backend guard and the web-process module lie beside the program, as `cmake --install` puts
  # them. The module folder is laid out afresh: the program refuses a folder that holds anything
  # beside the module, such as a module of an earlier build under another name.
  add_custom_command(TARGET velmora-desktop-e2e-${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:velmora-backend-guard>" "${folder}/bin/"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${folder}/bin/web-extensions"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}/bin/web-extensions"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:page-channel-web-extension>" "${folder}/bin/web-extensions/"
    COMMAND chmod go-w "${folder}/bin" "${folder}/bin/web-extensions" "${folder}/bin/web-extensions/$<TARGET_FILE_NAME:page-channel-web-extension>"
    VERBATIM)
endfunction()
velmora_e2e_program(current "${VELMORA_APP_VERSION}")
velmora_e2e_program(next "${VELMORA_E2E_NEXT_VERSION}")

# Installs a package and ends itself at a named step of the install (a crash at that moment).
add_executable(velmora-update-step-tool "${PROJECT_SOURCE_DIR}/tests/e2e/update_step_tool.cpp")
target_link_libraries(velmora-update-step-tool PRIVATE velmora_framework)
set_target_properties(velmora-update-step-tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VELMORA_E2E_UPDATE_DIR}")
