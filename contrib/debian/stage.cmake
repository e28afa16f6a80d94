# What only the Debian package has, added by cpack to its staging tree after the install rules
# have filled it: the manual page compressed, the units naming that page as man: does, the
# copyright file, and the rotation of the trace in /etc/logrotate.d. Here rather than in install
# rules, so that cmake --install stays what it is.

# Without dpkg-shlibdeps the package would say nothing of the libraries the program needs.
find_program(QUILLAN_SHLIBDEPS dpkg-shlibdeps)
if(NOT QUILLAN_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps is not installed (Debian: dpkg-dev); the package's "
    "dependencies come from it")
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(contrib "${CMAKE_CURRENT_LIST_DIR}/..")
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# -n: no name or time in the header, so that the same page makes the same package.
execute_process(COMMAND gzip -9nf "${usr}/share/man/man1/quillan.1" COMMAND_ERROR_IS_FATAL ANY)

# The installed units name the page by its path, which is quillan.1.gz here; on the manual path,
# man: finds it, and systemd-analyze verify looks it up.
foreach(unit quillan.service quillan@.service)
  set(path "${usr}/lib/systemd/system/${unit}")
  file(READ "${path}" text)
  string(REGEX REPLACE "(#[^\n]*\n)*Documentation=file:[^\n]*\n"
    "# The manual page, on the manual path.\nDocumentation=man:quillan(1)\n" text "${text}")
  if(NOT text MATCHES "\nDocumentation=man:quillan\\(1\\)\n")
    message(FATAL_ERROR "${unit}: no Documentation= line naming the page by its path")
  endif()
  file(WRITE "${path}" "${text}")
endforeach()

file(COPY "${CMAKE_CURRENT_LIST_DIR}/copyright" DESTINATION "${usr}/share/doc/quillan"
  FILE_PERMISSIONS ${file_mode})
file(COPY "${contrib}/logrotate/quillan" DESTINATION "${root}/etc/logrotate.d"
  FILE_PERMISSIONS ${file_mode})

# The package's changelog, which Debian wants beside the copyright: the history itself is the
# source tree's. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog "${usr}/share/doc/quillan/changelog")
file(WRITE "${changelog}" "quillan (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Built with cpack from the source tree, whose history has the changes.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
file(CHMOD "${changelog}" PERMISSIONS ${file_mode})
execute_process(COMMAND gzip -9n "${changelog}" COMMAND_ERROR_IS_FATAL ANY)
