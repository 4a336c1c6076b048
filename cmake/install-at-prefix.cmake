# The part of `cmake --install` that depends on the prefix given then
# (CMAKE_INSTALL_PREFIX here): the pkg-config file that names it, and the
# systemd units, in /lib/systemd/system (where Debian's systemd reads a
# package's units) for the prefix /usr and under the prefix otherwise. The
# units are whatever systemd/*.service holds at install time. VK_BINARY_DIR,
# VK_SOURCE_DIR and VK_LIBDIR come from CMakeLists.txt. file(INSTALL) adds
# DESTDIR and lists each file in install_manifest.txt.
cmake_policy(VERSION 3.25)

set(VK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${VK_BINARY_DIR}/veskarine-minion.pc.in" "${VK_BINARY_DIR}/veskarine-minion.pc" @ONLY)
file(INSTALL "${VK_BINARY_DIR}/veskarine-minion.pc" DESTINATION "${CMAKE_INSTALL_PREFIX}/${VK_LIBDIR}/pkgconfig")

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
file(GLOB units "${VK_SOURCE_DIR}/systemd/*.service")
if(units)
  file(INSTALL ${units} DESTINATION "${unit_dir}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
