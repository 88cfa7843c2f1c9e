# What `cmake --install` lays out (prefix /usr/local unless told otherwise;
# the .deb uses /usr):
#
#   bin/quillmark                          the host
#   lib/quillmark/                         the control module and the platform
#                                          libraries, private to quillmark; the
#                                          window library beside them
#   lib/pkgconfig/quillmark.pc             where the module and the shared files are
#   share/quillmark/examples/              the example pages
#   share/quillmark/extension/             the browser extension, when there is one
#   share/man/man1/quillmark*.1            a page for quillmark and for each command
#   share/bash-completion/completions/quillmark
#   share/doc/quillmark/                   README, changelog, licence
#
# The host finds the libraries through its RPATH ($ORIGIN/../lib/quillmark),
# the libraries one another through theirs ($ORIGIN), so nothing goes on the
# system's library path. The window library is loaded by the ui library from
# its own folder, and the extension is found from the host's folder
# (../share/quillmark/extension), so both layouts, build and installed, hold.
#
# Two components, one package each: quillmark, and quillmark-qt with the
# window library, the only part that needs Qt (cmake/Packaging.cmake).

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME quillmark)

set(QUILLMARK_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quillmark)
file(RELATIVE_PATH _private_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/quillmark)

set_target_properties(quillmark PROPERTIES INSTALL_RPATH "$ORIGIN/${_private_from_bin}")
install(TARGETS quillmark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

get_property(_platform_libraries GLOBAL PROPERTY QUILLMARK_PLATFORM_LIBRARIES)
install(TARGETS quillmark_module ${_platform_libraries}
  LIBRARY DESTINATION ${QUILLMARK_PRIVATE_LIBDIR}
  RUNTIME DESTINATION ${QUILLMARK_PRIVATE_LIBDIR})
if(TARGET quillmark_ui_qt)
  install(TARGETS quillmark_ui_qt LIBRARY DESTINATION ${QUILLMARK_PRIVATE_LIBDIR} COMPONENT qt)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmark-qt COMPONENT qt)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmark/examples)
if(EXISTS ${PROJECT_SOURCE_DIR}/extension)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/extension/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmark/extension
    PATTERN node_modules EXCLUDE)
endif()

# Man pages, compressed as Debian keeps them.
file(GLOB _man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/man/*.1)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_compressed_pages)
foreach(_page IN LISTS _man_pages)
  get_filename_component(_name ${_page} NAME)
  set(_out ${CMAKE_BINARY_DIR}/man/${_name}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${_page} > ${_out}
    DEPENDS ${_page} VERBATIM)
  list(APPEND _compressed_pages ${_out})
endforeach()
add_custom_target(quillmark_man_pages ALL DEPENDS ${_compressed_pages})
install(FILES ${_compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The completion comes from the command tree itself.
set(_completion ${CMAKE_BINARY_DIR}/completion/quillmark)
add_custom_command(OUTPUT ${_completion}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/completion
  COMMAND quillmark completion bash > ${_completion}
  DEPENDS quillmark VERBATIM)
add_custom_target(quillmark_completion ALL DEPENDS ${_completion})
install(FILES ${_completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

file(RELATIVE_PATH QUILLMARK_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUILLMARK_PC_TO_PREFIX "${QUILLMARK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillmark.pc.in ${CMAKE_BINARY_DIR}/quillmark.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quillmark.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmark)
