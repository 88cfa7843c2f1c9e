# `cpack -G DEB` in a build folder makes quillmark_<version>_<arch>.deb from
# the install rules (cmake/Install.cmake), under /usr. Depends comes from
# dpkg-shlibdeps over the host and every private library, so it names
# exactly the shared libraries they link (OpenSSL, zlib, Duktape, p11-kit,
# the C++ runtime). PKCS #11 modules are loaded at run time and so are no
# dependency: SoftHSM2, which the demo makes its token with, is recommended.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillmark")
set(CPACK_PACKAGE_CONTACT "Quillmark maintainers <maintainers@quillmark.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "digital-signature toolbox for bank web pages, with a command-line host")
set(CPACK_PACKAGE_DESCRIPTION
  "Quillmark is the KestrinQuillmark signature control (ProgID Quillmark.KestrinQuillmark) and\n"
  "the quillmark command that hosts it: it runs page scripts against the control as a browser\n"
  "would, signs, verifies, encrypts and decrypts as PKCS #7 with the control's own engines,\n"
  "and keeps certificate stores, key containers and PKCS #11 token providers (found through\n"
  "p11-kit) for its user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries are found where they were built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "softhsm2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "opensc, openssl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
