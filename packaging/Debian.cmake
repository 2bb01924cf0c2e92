# `make deb`: two Debian packages for the release this machine runs, made
# from the built tree with CPack's DEB generator:
#   latchkeep-cli  the command line and the disk-image helper (no Qt Quick,
#                  no fonts: for servers and scripts)
#   latchkeep      the window and what the desktop needs, on top of it
# Their version says the release: 1.0.0-1~deb13u1 on Debian 13. Depends
# joins what dpkg-shlibdeps finds for the programs to what they load or run
# by name. packaging/debian/prebuild.cmake finishes each package's tree as
# Debian's tools would: stripped programs, compressed manual pages, the
# copyright file and changelog.Debian.gz.

# Packaging (and installing) takes the tree as built: the Makefile's
# targets build first, and the package test must not relink programs that
# other tests are running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# Who answers for the packages: the Maintainer field and the changelog's
# signature. Debian's own setting for it (DEBFULLNAME and DEBEMAIL, as dch
# reads them) is taken first.
set(latchkeep_maintainer "LatchKeep maintainers <maintainers@latchkeep.org>")
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(latchkeep_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
set(LATCHKEEP_MAINTAINER "${latchkeep_maintainer}" CACHE STRING
  "The maintainer of the Debian packages, as Name <address>")

# The release: Debian 13 gives ~deb13u1 and the distribution trixie.
set(latchkeep_debian_major "")
set(latchkeep_debian_codename "unstable")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_release REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
  foreach(line IN LISTS os_release)
    string(REGEX REPLACE "^([A-Z_]+)=\"?([^\"]*)\"?$" "\\1;\\2" pair "${line}")
    list(GET pair 0 key)
    list(GET pair 1 value)
    set(os_${key} "${value}")
  endforeach()
  if(os_ID STREQUAL "debian" AND os_VERSION_ID MATCHES "^[0-9]+$")
    set(latchkeep_debian_major ${os_VERSION_ID})
    set(latchkeep_debian_codename ${os_VERSION_CODENAME})
  endif()
endif()
set(latchkeep_debian_revision 1)
if(latchkeep_debian_major)
  string(APPEND latchkeep_debian_revision "~deb${latchkeep_debian_major}u1")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME latchkeep)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${latchkeep_debian_revision})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LATCHKEEP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# prebuild.cmake strips as dh_strip does, which CPack's strip doesn't.
set(CPACK_STRIP_FILES FALSE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL latchkeep-cli latchkeep)
set(CPACK_DEBIAN_LATCHKEEP-CLI_PACKAGE_NAME latchkeep-cli)
set(CPACK_DEBIAN_LATCHKEEP_PACKAGE_NAME latchkeep)
set(CPACK_DEBIAN_LATCHKEEP_PACKAGE_SECTION x11)

# CPack indents each line itself, and turns an empty line into " .".
set(latchkeep_about "LatchKeep turns a folder into one encrypted item, NAME.latchkeep, in the
same place, after its contents were copied in and checked. The item opens
with the password or with a recovery key shown once, as a working volume or
in place as a smart folder that locks itself again. Items are LUKS1
containers holding ext4, readable without LatchKeep.

")
set(CPACK_DEBIAN_LATCHKEEP-CLI_DESCRIPTION "put a password on a folder right where it lies (command line)
${latchkeep_about}This package holds the command line, latchkeep-cli, and the disk-image
helper that it and the window run.")
set(CPACK_DEBIAN_LATCHKEEP_DESCRIPTION "put a password on a folder right where it lies (window)
${latchkeep_about}This package holds the window, latchkeep, and the file managers' actions
for Dolphin and GNOME Files.")

# Run by name: FUSE, the ext4 tools. (cp is in coreutils, which every
# system has.) Read at run time: the dictionary that libpwquality checks a
# new password against, which its library only recommends.
string(JOIN ", " CPACK_DEBIAN_LATCHKEEP-CLI_PACKAGE_DEPENDS fuse3 fuse2fs e2fsprogs cracklib-runtime)
# Loaded at run time: the QML modules the window imports, the SVG image
# plugin for the icons (its own package from Debian 13 on), the two fonts
# (by path); run by name: xdg-open; the MIME and desktop databases a
# double-click needs.
set(latchkeep_svg libqt6svg6)
if(latchkeep_debian_major AND latchkeep_debian_major GREATER_EQUAL 13)
  set(latchkeep_svg qt6-svg-plugins)
endif()
string(JOIN ", " CPACK_DEBIAN_LATCHKEEP_PACKAGE_DEPENDS
  "latchkeep-cli (= ${PROJECT_VERSION}-${latchkeep_debian_revision})"
  xdg-utils shared-mime-info desktop-file-utils
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtquick-shapes qml6-module-qtqml-workerscript
  ${latchkeep_svg} fonts-inter fonts-material-design-icons-iconfont)
# What makes it at home on a desktop without being needed to run: the
# Nautilus bindings for the GNOME Files extension; Qt's Wayland plugin; the
# desktop's own file dialogs, through the XDG portal or GTK; gio, which gives
# a smart folder's item its folder icon; and the session bus, over which
# smart folders hear of the screen locking and tell what closed by itself.
string(JOIN ", " CPACK_DEBIAN_LATCHKEEP_PACKAGE_RECOMMENDS
  python3-nautilus qt6-wayland qt6-xdgdesktopportal-platformtheme qt6-gtk-platformtheme libglib2.0-bin
  "default-dbus-session-bus | dbus-session-bus")

# For prebuild.cmake, which CPack runs with only its own settings.
set(CPACK_LATCHKEEP_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_LATCHKEEP_DISTRIBUTION ${latchkeep_debian_codename})
set(CPACK_LATCHKEEP_FULL_VERSION "${PROJECT_VERSION}-${latchkeep_debian_revision}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/prebuild.cmake)

include(CPack)
