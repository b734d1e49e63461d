# The Debian package: `cpack --config <build>/CPackConfig.cmake` packs what
# `cmake --install` installs, under /usr.
set(KAVRO_PACKAGE_MAINTAINER "Kavro maintainers <maintainers@kavro.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kavro maintainers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download a video from the address of its page")
set(CPACK_PACKAGE_DESCRIPTION
    "Kavro is a small desktop program that downloads videos from YouTube: watch
pages, shared links, Shorts, live and embedded videos. Paste the address of a
video page, pick one of 23 qualities and an output folder, and press Download.
Separate video and audio streams are merged with FFmpeg, and a stopped or
broken download continues where it ended.

The package also holds kavro-cli, which makes the same downloads from a
terminal.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from their ELF headers; what is loaded
# or run later is named here: the muxer, the extractor's interpreter, the
# signature check of its releases, the SVG plugin for the icon, and the
# libcrypto that checks update packages (without it Kavro does not start).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, python3, gpgv, libqt6svg6, libssl3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "yt-dlp, xdg-utils, qt6-wayland, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
