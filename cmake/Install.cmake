# Where an installation puts each kind of file (GNU/FHS layout), and how the installed programs
# find their libraries, plug-in and settings from any prefix.
#
#   <prefix>/bin                      the programs
#   <prefix>/lib/<multiarch>/orvalo   the core libraries, libhostpkg.so and the plug-in libnmixtal.so
#   <sysconf>/orvalo                  the settings files (/etc/orvalo for the prefix /usr)
#   <prefix>/share/doc, share/man     documents and manual pages
#
# Programs carry the RUNPATH $ORIGIN/<bin to pkglib> and libraries $ORIGIN, so an install tree
# works wherever it is unpacked; the plug-in and the settings are looked for by the same relative
# paths from the program's own folder (ORV_REL_PKGLIBDIR, ORV_REL_SYSCONFDIR).
include(GNUInstallDirs)
set(ORV_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/orvalo)
set(ORV_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvalo)
file(RELATIVE_PATH ORV_REL_PKGLIBDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${ORV_INSTALL_PKGLIBDIR})
file(RELATIVE_PATH ORV_REL_SYSCONFDIR ${CMAKE_INSTALL_FULL_BINDIR} ${ORV_INSTALL_SYSCONFDIR})
set(ORV_EXECUTABLE_RUNPATH "$ORIGIN/${ORV_REL_PKGLIBDIR}")
add_compile_definitions(ORV_VERSION="${PROJECT_VERSION}")
