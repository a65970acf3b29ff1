# Install layout and the Debian package (cpack -G DEB).
#
#   bin/orvane, bin/orvane-check      the programs
#   share/man/man1/                   their manual pages
#   share/doc/orvane/                 README and the reference (doc/*.md)
#   share/orvane/testbed/             the VirtualBox and client doubles and
#                                     the run-a-job command
#
# The VBoxManage double is installed only under share/orvane/testbed/, never
# into bin/: on PATH it would shadow a real VirtualBox.
include(GNUInstallDirs)

set(orvane_testbed_dir ${CMAKE_INSTALL_DATADIR}/orvane/testbed)

foreach(program orvane orvane-check)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

file(GLOB orvane_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.1)
install(FILES ${orvane_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

file(GLOB orvane_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${orvane_docs}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${CMAKE_SOURCE_DIR}/testbed/README.md
        DESTINATION ${orvane_testbed_dir})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/testbed/vboxmanage/VBoxManage
        DESTINATION ${orvane_testbed_dir}/vboxmanage)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/testbed/vboxmanage/vboxdouble
        DESTINATION ${orvane_testbed_dir}/vboxmanage
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
if(TARGET tavri_client_double)
  install(TARGETS tavri_client_double
          RUNTIME DESTINATION ${orvane_testbed_dir}/client)
endif()
file(GLOB orvane_testbed_scripts CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/testbed/*.py ${CMAKE_SOURCE_DIR}/run_job.sh)
install(PROGRAMS ${orvane_testbed_scripts} DESTINATION ${orvane_testbed_dir})
# The QEMU sample's test guest is built on the spot from Debian packages.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/testbed/guest/build_guest.sh
                 ${CMAKE_SOURCE_DIR}/testbed/guest/init
        DESTINATION ${orvane_testbed_dir}/guest)
if(EXISTS ${CMAKE_SOURCE_DIR}/examples)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${orvane_testbed_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orvane developers <orvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "runs volunteer-computing tasks inside VirtualBox virtual machines")
set(CPACK_PACKAGE_DESCRIPTION
"orvane is started by the TAVRI volunteer-computing client in a task's slot
directory. It builds a VirtualBox VM from the job description vbox_job.xml,
supervises it under the client's suspend, resume, quit and abort requests,
checkpoints it with snapshots, passes progress, trickle messages and
uploads between guest and client, and removes the VM when the job ends.

orvane-check checks a job description before it is published. Test
doubles for VirtualBox and the client are installed under
/usr/share/orvane/testbed to try a job without either.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# VirtualBox does the real work; python3 runs only the VBoxManage double.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "virtualbox")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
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
                   ${PROJECT_VERSION})
  set_tests_properties(deb_package PROPERTIES TIMEOUT 300)
endif()
