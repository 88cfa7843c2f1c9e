# `cpack -G DEB` in a build folder makes, from the install rules
# (cmake/Install.cmake), under /usr:
#
#   quillmark_<version>_<arch>.deb     the host, the control, the platform
#                                      libraries, the extension, the documents
#   quillmark-qt_<version>_<arch>.deb  the dialogs as Qt 6 windows
#
# Depends comes from dpkg-shlibdeps over every binary of a package, so it
# names exactly the shared libraries they link: OpenSSL, zlib, Duktape,
# p11-kit, simdjson and the C++ runtime for quillmark; Qt 6 and XCB for
# quillmark-qt, which needs the quillmark of its own version. The windows are
# loaded only when chosen (without them dialogs are answered on the terminal),
# so quillmark recommends quillmark-qt rather than depending on it, and
# quillmark-qt recommends a font with the Chinese characters of the control's
# texts and Qt's own texts in Chinese (standard buttons, the file dialog). PKCS #11 modules are loaded at run time and so are no dependency
# either: SoftHSM2, which the demo makes its token with, is recommended.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmark")
set(CPACK_PACKAGE_CONTACT "Quillmark maintainers <maintainers@quillmark.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries are found where they were built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quillmark)

set(CPACK_DEBIAN_QUILLMARK_PACKAGE_NAME quillmark)
# Each description's first line is the package's summary.
set(CPACK_DEBIAN_QUILLMARK_DESCRIPTION
  "digital-signature toolbox for bank web pages, with a command-line host
Quillmark is the KestrinQuillmark signature control (ProgID Quillmark.KestrinQuillmark) and
the quillmark command that hosts it: it runs page scripts against the control as a browser
would, signs, verifies, encrypts and decrypts as PKCS #7 with the control's own engines,
and keeps certificate stores, key containers and PKCS #11 token providers (found through
p11-kit) for its user. Its browser bridge (a native messaging host and an extension for
Chromium, Chrome and Firefox) lets bank pages in a browser use the control.")
set(CPACK_DEBIAN_QUILLMARK_PACKAGE_RECOMMENDS "softhsm2")
set(CPACK_DEBIAN_QUILLMARK_PACKAGE_SUGGESTS "opensc, openssl")

if(TARGET quillmark_ui_qt)
  list(APPEND CPACK_COMPONENTS_ALL qt)
  set(CPACK_DEBIAN_QUILLMARK_PACKAGE_RECOMMENDS "softhsm2, quillmark-qt (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_QT_PACKAGE_NAME quillmark-qt)
  set(CPACK_DEBIAN_QT_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_QT_PACKAGE_DEPENDS "quillmark (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_QT_PACKAGE_RECOMMENDS "fonts-noto-cjk, qt6-translations-l10n")
  set(CPACK_DEBIAN_QT_DESCRIPTION
    "Qt 6 windows for the dialogs of the Quillmark signature control
The certificate chooser, PIN prompt, message boxes, file dialogs and the browser bridge's
consent question of Quillmark as Qt 6 windows. quillmark loads them when windows are
chosen (quillmark run --ui qt, and the browser bridge); without them every dialog is
asked on the terminal.")
endif()

include(CPack)
