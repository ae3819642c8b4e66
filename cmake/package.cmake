# `make package`: a Debian package of the installed files, kinoloom_1.0.0_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kinoloom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kinoloom developers")
# The maintainer stays a placeholder until the project has a real address.
set(CPACK_PACKAGE_CONTACT "The Kinoloom developers <developers@kinoloom.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Browse TV shows kept in folders and play them in VLC")
# The long description wrapped as Debian shows it, under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "Kinoloom shows folders of TV-show video files as a tree read lazily from\n\
the disk, plays episodes in the VLC media player and remembers which ones\n\
were watched.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from what the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The player it starts, and the fonts that draw the symbols of its buttons and
# status texts best; it runs without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "vlc, fonts-symbola, fonts-noto-color-emoji")
include(CPack)
