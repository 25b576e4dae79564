# Installation and the Debian package.
#
# The programs keep their own names in the kit's directory
# (<prefix>/lib/netkit/ping, server, client); the PATH gets symbolic links
# with names no other package uses (netkit-ping, netkit-server,
# netkit-client). Manual pages and the package documents go where Debian
# keeps them, compressed.

set(NETKIT_PROGRAM_DIR "lib/netkit" CACHE STRING "Directory, under the prefix, that holds the programs")
set(NETKIT_BIN_DIR "bin" CACHE STRING "Directory, under the prefix, of the netkit- commands")
set(NETKIT_PROGRAMS ping server client)
set(NETKIT_UNIT_DIR "lib/systemd/system" CACHE STRING "Directory, under the prefix, of the server's systemd units")

# Every file installed gets its mode from here, never from the umask or from
# its source's mode (a clone made under umask 077 has sources of mode 0600),
# and so does every directory the installation makes: CMake makes those
# with mkdir, which the umask cuts, so the ones missing at the start are
# noted here and set to 0755 by the last step below; so is a prefix that
# holds nothing yet (CPack makes the package's /usr before it installs).
set(netkit_dirs ${NETKIT_PROGRAM_DIR} ${NETKIT_BIN_DIR} share/man/man8 share/man/man1 share/doc/netkit ${NETKIT_UNIT_DIR})
install(CODE "
  set(netkit_made)
  file(GLOB held \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*\")
  if(IS_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\" AND NOT held)
    list(APPEND netkit_made \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  endif()
  foreach(d IN ITEMS ${netkit_dirs})
    set(d \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${d}\")
    while(NOT EXISTS \"\${d}\")
      list(APPEND netkit_made \"\${d}\")
      get_filename_component(d \"\${d}\" DIRECTORY)
    endwhile()
  endforeach()")

install(TARGETS ${NETKIT_PROGRAMS} RUNTIME DESTINATION ${NETKIT_PROGRAM_DIR})

file(RELATIVE_PATH linkdir "/${NETKIT_BIN_DIR}" "/${NETKIT_PROGRAM_DIR}")
foreach(p IN LISTS NETKIT_PROGRAMS)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NETKIT_BIN_DIR}/netkit-${p}\")
    message(STATUS \"Installing: \${link} -> ${linkdir}/${p}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NETKIT_BIN_DIR}\")
    file(CREATE_LINK \"${linkdir}/${p}\" \"\${link}\" SYMBOLIC)")
endforeach()

# Compressed without a name or time stamp, so the same page gives the same bytes.
set(gzipped)
foreach(src man/netkit-ping.8 man/netkit-server.8 man/netkit-client.1 packaging/changelog)
  get_filename_component(name ${src} NAME)
  set(out ${CMAKE_BINARY_DIR}/gz/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/${src} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${src} VERBATIM)
  list(APPEND gzipped ${out})
endforeach()
add_custom_target(netkit_docs ALL DEPENDS ${gzipped})
install(FILES ${CMAKE_BINARY_DIR}/gz/netkit-ping.8.gz ${CMAKE_BINARY_DIR}/gz/netkit-server.8.gz
        DESTINATION share/man/man8)
install(FILES ${CMAKE_BINARY_DIR}/gz/netkit-client.1.gz DESTINATION share/man/man1)
install(FILES packaging/copyright DESTINATION share/doc/netkit)
install(FILES ${CMAKE_BINARY_DIR}/gz/changelog.gz DESTINATION share/doc/netkit)

# The server's systemd units: the service, naming the program where this
# prefix puts it (systemd reads units under /usr/local/lib as well as
# /usr/lib), and the socket that holds its port.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(NETKIT_PROGRAM_DIR \"${NETKIT_PROGRAM_DIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NETKIT_UNIT_DIR}/netkit-server.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/netkit-server.service.in\" \"\${unit}\" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
install(FILES packaging/netkit-server.socket DESTINATION ${NETKIT_UNIT_DIR})

# As root, ping gets the capability for raw sockets, so that every user can
# run it; where the file system takes no capabilities, or setcap is
# missing, the install says how to fall back to setuid root.
install(CODE "
  set(ping \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NETKIT_PROGRAM_DIR}/ping\")
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(fallback \"to let every user run it, make it setuid root instead: chown root:root \${ping} && chmod 4755 \${ping}\")
  if(NOT uid STREQUAL \"0\")
    message(STATUS \"Not installing as root: \${ping} gets no capability; as root, run setcap cap_net_raw+ep \${ping}\")
  else()
    find_program(setcap setcap PATHS /usr/sbin /sbin)
    if(NOT setcap)
      message(WARNING \"setcap is missing (Debian package libcap2-bin): \${ping} got no capability; \${fallback}\")
    else()
      execute_process(COMMAND \${setcap} cap_net_raw+ep \${ping} RESULT_VARIABLE rc ERROR_VARIABLE err)
      if(rc EQUAL 0)
        message(STATUS \"Set cap_net_raw+ep on \${ping}\")
      else()
        message(WARNING \"The file system of \${ping} takes no capabilities (\${err}); \${fallback}\")
      endif()
    endif()
  endif()")

# Last: the directories this installation made, 0755.
install(CODE "
  foreach(d IN LISTS netkit_made)
    file(CHMOD \"\${d}\" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()")

# ---- The Debian package: cpack -G DEB in a build directory ----

# Debian's name of the target architecture.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(debarch armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
    set(debarch i386)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(debarch arm64)
  else()
    set(debarch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE debarch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT debarch)
    set(debarch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()
set(NETKIT_DEB_ARCH ${debarch} CACHE STRING "Debian architecture of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME netkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "netkit maintainers <maintainers@users.noreply.c-seed-4684543f.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network bring-up tools for embedded Linux")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Three small programs for the day a board's network first comes up.
netkit-ping sends ICMP Echo Requests on a raw socket and reports every
reply, duplicate, damaged payload, recorded route and ICMP error.
netkit-server and netkit-client prove a TCP path between a board and a
host with one 1024-byte exchange on port 8000.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NETKIT_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The dependencies are measured when the package is made: libc6 at the
# newest symbol version the programs need.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackDepends.cmake CONTENT "
set(newest \"\")
foreach(f \"$<TARGET_FILE:ping>\" \"$<TARGET_FILE:server>\" \"$<TARGET_FILE:client>\")
  execute_process(COMMAND readelf -W --version-info \${f} OUTPUT_VARIABLE info RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"readelf cannot read \${f}\")
  endif()
  string(REGEX MATCHALL \"Name: GLIBC_[0-9.]+\" versions \"\${info}\")
  foreach(v IN LISTS versions)
    string(REGEX REPLACE \"Name: GLIBC_\" \"\" v \"\${v}\")
    if(newest STREQUAL \"\" OR v VERSION_GREATER newest)
      set(newest \${v})
    endif()
  endforeach()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"libcap2-bin, adduser\")
if(newest)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS \"libc6 (>= \${newest}), libcap2-bin, adduser\")
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackDepends.cmake)
include(CPack)
