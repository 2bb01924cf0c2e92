# `make deb`: build/latchkeep_<version>_<arch>.deb from the built tree, with
# CPack's DEB generator. Everything `make install` puts in a prefix goes
# under /usr; Depends joins what dpkg-shlibdeps finds for the programs to
# what they load or run by name.

# Packaging (and installing) takes the tree as built: the Makefile's
# targets build first, and the package test must not relink programs that
# other tests are running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME latchkeep)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "LatchKeep developers <latchkeep@localhost.invalid>"
  CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "put a password on a folder right where it lies")
set(CPACK_PACKAGE_DESCRIPTION
  "LatchKeep turns a folder into one encrypted item, <name>.latchkeep, in the\n\
same place, after its contents were copied in and checked. The item opens\n\
with the password or with a recovery key shown once, as a working volume or\n\
in place as a smart folder that locks itself again. Items are LUKS1\n\
containers holding ext4, readable without LatchKeep.\n\
.\n\
This package holds the window (latchkeep), the command line (latchkeep-cli),\n\
the disk-image helper, and the file managers' actions for Dolphin and GNOME\n\
Files.")

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Run by name: FUSE, the ext4 tools, cp and xdg-open; the MIME and desktop
# databases the double-click needs. Loaded at run time: the QML modules the
# window imports, the SVG plugin for the icons, the two fonts (by path).
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  fuse3 fuse2fs e2fsprogs coreutils xdg-utils shared-mime-info desktop-file-utils
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-dialogs qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtquick-shapes qml6-module-qtqml-workerscript qml6-module-qt-labs-folderlistmodel
  libqt6svg6 fonts-inter fonts-material-design-icons-iconfont)
# What makes it at home on a desktop without being needed to run: the
# Nautilus bindings for the GNOME Files extension; Qt's Wayland plugin; the
# desktop's own file dialogs, through the XDG portal or GTK; gio, which gives
# a smart folder's item its folder icon; and the session bus, over which
# smart folders hear of the screen locking and tell what closed by itself.
string(JOIN ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS
  python3-nautilus qt6-wayland qt6-xdgdesktopportal-platformtheme qt6-gtk-platformtheme libglib2.0-bin
  "default-dbus-session-bus | dbus-session-bus")

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
