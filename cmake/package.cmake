# The Debian package: "cpack -G DEB" in a build tree turns the install rules into
# orvane_<version>_<arch>.deb, with the manual page, the AppStream metainfo and the
# package's documentation besides what "cmake --install" puts in place. Its
# dependencies are those of the binaries, as dpkg-shlibdeps finds them on the
# building machine, so the same rules serve any Debian or Ubuntu release.

# The manual page and the package's changelog are installed compressed, as Debian's
# policy asks (-n keeps the time stamp out, so that rebuilds give the same bytes).
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
find_program(GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${packaging_out}/orvane.1.gz ${packaging_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}
  COMMAND ${GZIP} -9n -c ${packaging_dir}/orvane.1 > ${packaging_out}/orvane.1.gz
  COMMAND ${GZIP} -9n -c ${packaging_dir}/changelog > ${packaging_out}/changelog.gz
  DEPENDS ${packaging_dir}/orvane.1 ${packaging_dir}/changelog
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(orvane_packaging_docs ALL DEPENDS ${packaging_out}/orvane.1.gz ${packaging_out}/changelog.gz)

install(FILES ${packaging_out}/orvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_dir}/org.brenwick.orvane.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${packaging_dir}/copyright ${packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvane COMPONENT Unspecified)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brenwick)
set(CPACK_PACKAGE_CONTACT "Brenwick <packages@brenwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation for the Linux desktop")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The dashboard module is the program's own, not a library for others.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/orvane)
# Found at run time, not linked: the accessibility bus gives the text before the
# caret, the dictionary recognises names, and a sound server records.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, hunspell-en-us, pipewire-pulse | pulseaudio")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Hold a key anywhere, speak and release it: Orvane trims the recording,
transcribes it on the machine with a Whisper model through whisper.cpp (or
through an OpenAI-compatible cloud service), cleans the text up and inserts it
into the focused application.
.
Settings, history and models live in a dashboard that the program serves on
the loopback interface and shows in a window of its own.")
include(CPack)
