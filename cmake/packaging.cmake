# SPDX-License-Identifier: LGPL-3.0-or-later
# Install layout and the Debian package (cpack -G DEB).
#
#   bin/orvane, bin/orvane-check      the programs
#   share/man/man1/                   their manual pages, compressed
#   share/doc/orvane/                 README, the reference (doc/*.md), the
#                                     copyright file and the changelog
#   share/orvane/testbed/             the VirtualBox double, the run-a-job
#                                     command and the samples
#   lib/orvane/                       the client double (a compiled
#                                     program, so not under share/)
#
# The VBoxManage double is installed only under share/orvane/testbed/, never
# into bin/: on PATH it would shadow a real VirtualBox.
#
# The package's maintainer is a setting:
#   cmake -DORVANE_MAINTAINER="Name <address>" ...
set(ORVANE_MAINTAINER
    "orvane maintainers <maintainers@users.noreply.c-seed-b28c2827.example>"
    CACHE STRING "Maintainer of the Debian package: \"Name <address>\"")
include(GNUInstallDirs)

set(orvane_testbed_dir ${CMAKE_INSTALL_DATADIR}/orvane/testbed)

foreach(program orvane orvane-check)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages and the changelog are installed compressed, as Debian has
# them; -n leaves out the name and time, so that a rebuild is the same.
find_program(ORVANE_GZIP gzip REQUIRED)
set(orvane_gz_dir ${CMAKE_BINARY_DIR}/installed)
function(orvane_gzip source out_name)
  set(out ${orvane_gz_dir}/${out_name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${orvane_gz_dir}
    COMMAND ${ORVANE_GZIP} -9 -n -c ${source} > ${out}
    DEPENDS ${source} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY orvane_gz_files ${out})
endfunction()

file(GLOB orvane_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.1)
foreach(page ${orvane_man_pages})
  get_filename_component(name ${page} NAME)
  orvane_gzip(${page} ${name})
  install(FILES ${orvane_gz_dir}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The changelog's date: SOURCE_DATE_EPOCH when set (CMake honours it).
string(TIMESTAMP ORVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in
               ${CMAKE_BINARY_DIR}/generated/changelog @ONLY)
orvane_gzip(${CMAKE_BINARY_DIR}/generated/changelog changelog)
install(FILES ${orvane_gz_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
get_property(orvane_gz_outputs GLOBAL PROPERTY orvane_gz_files)
add_custom_target(orvane_compressed ALL DEPENDS ${orvane_gz_outputs})

file(GLOB orvane_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${orvane_docs}
              ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${CMAKE_SOURCE_DIR}/testbed/README.md
        DESTINATION ${orvane_testbed_dir})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/testbed/vboxmanage/VBoxManage
        DESTINATION ${orvane_testbed_dir}/vboxmanage)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/testbed/vboxmanage/vboxdouble
        DESTINATION ${orvane_testbed_dir}/vboxmanage
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
if(TARGET tavri_client_double)
  install(TARGETS tavri_client_double RUNTIME DESTINATION lib/orvane)
endif()
file(GLOB orvane_testbed_scripts CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/testbed/*.py ${CMAKE_SOURCE_DIR}/run_job.sh)
install(PROGRAMS ${orvane_testbed_scripts} DESTINATION ${orvane_testbed_dir})
# The QEMU sample's test guest is built on the spot from Debian packages.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/testbed/guest/build_guest.sh
                 ${CMAKE_SOURCE_DIR}/testbed/guest/init
        DESTINATION ${orvane_testbed_dir}/guest)
# The guest's init script runs in the test guest, under its busybox, not
# on the host: lintian is told so.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME orvane)
if(EXISTS ${CMAKE_SOURCE_DIR}/examples)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${orvane_testbed_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_MAINTAINER}")
# Installed stripped; the build tree keeps the debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "runs volunteer-computing tasks inside VirtualBox virtual machines")
set(CPACK_PACKAGE_DESCRIPTION
"orvane is started by the TAVRI volunteer-computing client in a task's slot
directory. It builds a VirtualBox VM from the job description vbox_job.xml,
supervises it under the client's suspend, resume, quit and abort requests,
checkpoints it with snapshots, passes progress, trickle messages and
uploads between guest and client, and removes the VM when the job ends.
It can also run the VM under QEMU.

orvane-check checks a job description before it is published. Test
doubles for VirtualBox and the client, and a command that runs a job
under them, are installed under /usr/share/orvane/testbed and
/usr/lib/orvane to try a job without either.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# VirtualBox does the real work. python3 runs the VBoxManage double and
# the run page of run_job.sh. QEMU is the other hypervisor (--hypervisor
# qemu), qemu-img converting the job's disk image for it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "virtualbox, python3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qemu-system-x86, qemu-utils")
include(CPack)

# The manual pages format without a groff warning.
find_program(ORVANE_GROFF groff)
if(ORVANE_GROFF AND orvane_man_pages)
  add_test(NAME man_pages
           COMMAND sh -c "out=$(\"$0\" -man -ww -z \"$@\" 2>&1); [ -z \"$out\" ] || { echo \"$out\"; exit 1; }"
                   ${ORVANE_GROFF} ${orvane_man_pages})
endif()

# The package builds, unpacks and runs a job (not under sanitizers: what
# they check is the code, which the suite covers already).
find_program(ORVANE_DPKG_DEB dpkg-deb)
find_program(ORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ORVANE_FILE file)
if(NOT (ORVANE_DPKG_DEB AND ORVANE_DPKG_SHLIBDEPS AND ORVANE_FILE))
  message(STATUS "dpkg-deb, dpkg-shlibdeps or file not found (Debian: dpkg-dev file): the package test is not registered")
elseif(NOT ORVANE_SANITIZE AND TARGET orvane)
  add_test(NAME deb_package
           COMMAND ${CMAKE_SOURCE_DIR}/tests/package/deb_test.sh ${CMAKE_BINARY_DIR}
                   ${PROJECT_VERSION} ${ORVANE_MAINTAINER})
  set_tests_properties(deb_package PROPERTIES TIMEOUT 300)
endif()
