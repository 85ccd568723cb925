# `cmake --install` lays out a self-contained application folder:
#
#   <prefix>/bin/velmora-desktop                      the program
#   <prefix>/bin/velmora-backend-guard                the backend guard it starts beside it
#   <prefix>/bin/web-extensions/libpage-channel-web-extension.so
#                                                     the module that WebKit's web processes load
#                                                     for the page channel (alone in its folder,
#                                                     writable by its owner only)
#   <prefix>/resources/backend, <prefix>/resources/webui   the packaged bundle (the demo bundle
#                                                     of this build)
#   <prefix>/share/icons/hicolor/512x512/apps/app.velmora.desktop.png
#   <prefix>/share/applications/app.velmora.desktop.desktop   a desktop entry for that folder
#
# The program finds its resources beside its own folder ("<prefix>/resources"), so the folder
# works wherever it lies; only the desktop entry names the prefix it was installed to. The
# self-update replaces the whole folder, so the folder and its parent must be writable by the user
# who runs the program (the default prefix is under the configuring user's home folder), and it
# refuses a folder holding anything beside bin, resources and share (a new top-level entry here
# must be added to the updater's list in src/framework/updater_install.cpp).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local/opt/velmora" CACHE PATH "The application folder" FORCE)
  else()
    set(CMAKE_INSTALL_PREFIX "/opt/velmora" CACHE PATH "The application folder" FORCE)
  endif()
endif()

# The folders the install makes get their permissions from here, not from the umask of whoever
# installs: WebKit loads every module of bin/web-extensions, so the program accepts that folder and
# its module only when nobody but their owner can write to them, and an install made under umask
# 002 would otherwise leave them writable by the group.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS velmora-desktop velmora-backend-guard RUNTIME DESTINATION bin)
install(TARGETS page-channel-web-extension LIBRARY DESTINATION bin/web-extensions
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY "${VELMORA_RESOURCE_DIR}/backend" "${VELMORA_RESOURCE_DIR}/webui"
        DESTINATION resources USE_SOURCE_PERMISSIONS)
install(FILES "${PROJECT_SOURCE_DIR}/icons/icon.png" DESTINATION share/icons/hicolor/512x512/apps
        RENAME app.velmora.desktop.png)
install(FILES "${PROJECT_SOURCE_DIR}/icons/icon.png" "${PROJECT_SOURCE_DIR}/icons/icon.ico"
        DESTINATION resources/icons)
install(CODE [[
  set(_velmora_entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/app.velmora.desktop.desktop")
  message(STATUS "Installing: ${_velmora_entry}")
  file(WRITE "${_velmora_entry}" "[Desktop Entry]
Type=Application
Name=Velmora
Comment=The Velmora desktop shell for the local Velmora chatbot service
Exec=\"${CMAKE_INSTALL_PREFIX}/bin/velmora-desktop\"
Icon=${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/512x512/apps/app.velmora.desktop.png
Terminal=false
Categories=Utility;
Keywords=chat;chatbot;assistant;AI;
StartupNotify=true
")
]])
# With --strip the programs are stripped as Debian's packaging tools strip them: the symbols (by
# install(TARGETS) above) and the compiler's .comment and .note sections, which nothing reads.
install(CODE "set(_velmora_strip [[${CMAKE_STRIP}]])")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP AND _velmora_strip)
    foreach(_velmora_program bin/velmora-desktop bin/velmora-backend-guard
                             bin/web-extensions/libpage-channel-web-extension.so)
      execute_process(COMMAND "${_velmora_strip}" --remove-section=.comment --remove-section=.note
                              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_velmora_program}"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
]])
