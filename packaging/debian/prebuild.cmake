# Run by CPack on each package's tree before it is packed: what dh_strip,
# dh_compress and dh_installdocs/dh_installchangelogs do for a package made
# with Debian's own tools.
set(packaging ${CPACK_LATCHKEEP_PACKAGING_DIR})
find_program(strip_tool NAMES strip REQUIRED)
find_program(gzip_tool NAMES gzip REQUIRED)

# The changelog of the release this is built for, from the one source.
file(READ ${packaging}/changelog changelog)
string(REPLACE "@VERSION@" "${CPACK_LATCHKEEP_FULL_VERSION}" changelog "${changelog}")
string(REPLACE "@DISTRIBUTION@" "${CPACK_LATCHKEEP_DISTRIBUTION}" changelog "${changelog}")
string(REPLACE "@MAINTAINER@" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" changelog "${changelog}")

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(root ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    message(FATAL_ERROR "prebuild: no package tree at ${root}")
  endif()
  # Programs without symbols, the compiler's notes or .comment sections.
  file(GLOB_RECURSE programs ${root}/bin/* ${root}/libexec/*)
  foreach(program IN LISTS programs)
    execute_process(COMMAND ${strip_tool} --remove-section=.comment --remove-section=.note --strip-unneeded
                            ${program} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "prebuild: couldn't strip ${program}")
    endif()
  endforeach()
  # Manual pages compressed, without a time stamp in them.
  file(GLOB_RECURSE pages ${root}/share/man/*.[1-8])
  foreach(page IN LISTS pages)
    execute_process(COMMAND ${gzip_tool} -9nf ${page} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "prebuild: couldn't compress ${page}")
    endif()
  endforeach()
  # Each package's copyright and changelog, and its explained overrides.
  set(doc ${root}/share/doc/${component})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${packaging}/copyright ${doc}/copyright)
  file(WRITE ${doc}/changelog.Debian "${changelog}")
  execute_process(COMMAND ${gzip_tool} -9nf ${doc}/changelog.Debian RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "prebuild: couldn't compress the changelog")
  endif()
  if(EXISTS ${packaging}/${component}.lintian-overrides)
    file(MAKE_DIRECTORY ${root}/share/lintian/overrides)
    file(COPY_FILE ${packaging}/${component}.lintian-overrides ${root}/share/lintian/overrides/${component})
  endif()
  file(GLOB_RECURSE files ${root}/share/*)
  foreach(file IN LISTS files)
    file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
endforeach()
