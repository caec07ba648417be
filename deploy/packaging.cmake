# Debian packages made by CPack from the install rules, one package per install component:
#   cpack -G DEB --config <build>/CPackConfig.cmake     (scripts/package-check.sh does it all)
# A new service gets its package the same way: an install component, a line in ORV_COMPONENTS,
# its name, summary and dependencies below, its unit in systemd/ (made from onmixtal-server.service)
# named in ORV_UNIT_<component>, its settings files in ORV_CONFFILES_<component> (those that may
# hold secrets also in ORV_PRIVATE_CONFFILES_<component>, made 0640 root:orvalo); its maintainer
# scripts are made from debian/service-*.in. Other components may keep scripts in debian/<component>/.
set(ORV_COMPONENTS core server receiver shell dbtool gnucash)
set(ORV_PACKAGE_core orvalo-core)
set(ORV_PACKAGE_server orvalo-server)
set(ORV_PACKAGE_receiver orvalo-receiver)
set(ORV_PACKAGE_shell orvalo-host-shell)
set(ORV_PACKAGE_dbtool orvalo-db-tool)
set(ORV_PACKAGE_gnucash orvalo-gnucash-connector)
set(ORV_UNIT_server onmixtal-server.service)
set(ORV_UNIT_receiver accounting-receiver.service)
set(ORV_UNIT_gnucash gnucash-connector.service)
set(ORV_CONFFILES_server /etc/orvalo/onmixtal-server.ini)
set(ORV_PRIVATE_CONFFILES_server /etc/orvalo/onmixtal-server.ini)
set(ORV_CONFFILES_receiver /etc/orvalo/accounts.txt)
set(ORV_CONFFILES_gnucash /etc/orvalo/gnucash.ini)
set(ORV_PRIVATE_CONFFILES_gnucash /etc/orvalo/gnucash.ini)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvalo)
set(CPACK_PACKAGE_VENDOR Orvalo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvalo <soporte@orvalo.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ORV_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The core libraries are found in the build tree when the other packages' dependencies are worked out.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/src/rtl ${PROJECT_BINARY_DIR}/src/data ${PROJECT_BINARY_DIR}/src/rpc ${PROJECT_BINARY_DIR}/src/host)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian ships stripped programs and libraries.
set(CPACK_STRIP_FILES ON)
set(ORV_CORE_DEPENDS "orvalo-core (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_CORE_PACKAGE_NAME orvalo-core)
set(CPACK_DEBIAN_CORE_DESCRIPTION "Orvalo accounting interface - core libraries
The runtime, data-access and wire-protocol libraries that every program of
the payroll accounting interface links, the system user orvalo of its
services and the key the accounting service's clients present.")
set(CPACK_DEBIAN_CORE_PACKAGE_DEPENDS "adduser")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvalo-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "Orvalo accounting interface - application server
onmixtal-server serves the payroll accounting interface's calls (sessions,
providers, the run engine that posts to an accounting service) over HTTP or
HTTPS, on an SQLite or PostgreSQL database; with its systemd unit.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "${ORV_CORE_DEPENDS}, libqt6sql6-sqlite")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "libqt6sql6-psql, orvalo-db-tool, orvalo-receiver")

set(CPACK_DEBIAN_RECEIVER_PACKAGE_NAME orvalo-receiver)
set(CPACK_DEBIAN_RECEIVER_DESCRIPTION "Orvalo accounting interface - reference accounting service
accounting-receiver checks vouchers and invoices, posts them in a ledger of
its own and answers receipts: the accounting service the application server
posts to; with its systemd unit.")
set(CPACK_DEBIAN_RECEIVER_PACKAGE_DEPENDS "${ORV_CORE_DEPENDS}, libqt6sql6-sqlite")

set(CPACK_DEBIAN_SHELL_PACKAGE_NAME orvalo-host-shell)
set(CPACK_DEBIAN_SHELL_DESCRIPTION "Orvalo accounting interface - host shell and plug-in
host-shell signs in to the application server and loads the accounting
interface plug-in libnmixtal.so: its window, or a batch run without one.")
set(CPACK_DEBIAN_SHELL_PACKAGE_DEPENDS "${ORV_CORE_DEPENDS}, libqt6sql6-sqlite")
# Qt's Spanish texts (buttons, file dialogs, input boxes, its SQL errors); without them Qt's own
# texts stay English, and the shell and the server say so at start.
set(CPACK_DEBIAN_SHELL_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_DBTOOL_PACKAGE_RECOMMENDS "qt6-translations-l10n")

set(CPACK_DEBIAN_DBTOOL_PACKAGE_NAME orvalo-db-tool)
set(CPACK_DEBIAN_DBTOOL_DESCRIPTION "Orvalo accounting interface - database tool
orv-db creates the payroll database's schema, fills demonstration data and
backs up a running SQLite database.")
set(CPACK_DEBIAN_DBTOOL_PACKAGE_DEPENDS "${ORV_CORE_DEPENDS}, libqt6sql6-sqlite")

set(CPACK_DEBIAN_GNUCASH_PACKAGE_NAME orvalo-gnucash-connector)
set(CPACK_DEBIAN_GNUCASH_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_GNUCASH_DESCRIPTION "Orvalo accounting interface - GnuCash connector
gnucash-connector is the accounting service the application server posts to,
in front of a GnuCash book: it checks the documents as the reference service
does and writes them through GnuCash's engine; with its systemd unit.")
set(CPACK_DEBIAN_GNUCASH_PACKAGE_DEPENDS "orvalo-core (= ${PROJECT_VERSION}), python3, python3-gnucash")

foreach(component IN LISTS ORV_COMPONENTS)
  string(TOUPPER ${component} C)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/debian/${component})
  if(ORV_UNIT_${component})
    # A service: its maintainer scripts from the templates, its settings files marked conffiles.
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/debian/${component})
    set(PACKAGE ${ORV_PACKAGE_${component}})
    set(UNIT ${ORV_UNIT_${component}})
    string(REPLACE ";" " " PRIVATE_CONFFILES "${ORV_PRIVATE_CONFFILES_${component}}")
    foreach(script postinst prerm postrm)
      configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/service-${script}.in ${dir}/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
    file(WRITE ${dir}/conffiles "")
    foreach(f IN LISTS ORV_CONFFILES_${component})
      file(APPEND ${dir}/conffiles "${f}\n")
    endforeach()
  endif()
  set(extra "")
  foreach(script postinst prerm postrm conffiles)
    if(EXISTS ${dir}/${script})
      list(APPEND extra ${dir}/${script})
    endif()
  endforeach()
  set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA "${extra}")
  set(CPACK_COMPONENT_${C}_DISPLAY_NAME ${ORV_PACKAGE_${component}})
endforeach()
include(CPack)
