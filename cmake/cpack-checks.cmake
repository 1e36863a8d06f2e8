# cpack reads this when it builds a package.  A Debian package needs
# file, to strip the binary, and dpkg-shlibdeps (from dpkg-dev), to fill
# in Depends: without the one cpack fails obscurely, without the other it
# quietly leaves Depends empty.
# CPack's RPM would carry its placeholders (no license, no description of
# its own, /usr/share/man owned): packaging/vorn.spec is the RPM's recipe.
if(CPACK_GENERATOR STREQUAL "RPM")
  message(FATAL_ERROR "vorn's CPack makes the Debian package: build the RPM with "
          "packaging/vorn.spec (rpmbuild -ba)")
endif()
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(missing)
foreach(tool IN ITEMS file dpkg-shlibdeps)
  find_program(VORN_FOUND_${tool} ${tool})
  if(NOT VORN_FOUND_${tool})
    list(APPEND missing ${tool})
  endif()
endforeach()
if(missing)
  list(JOIN missing " and " missing)
  message(FATAL_ERROR "building the Debian package needs ${missing}: "
          "apt-get install file dpkg-dev")
endif()

# A cross build's libraries are the cross compiler's, under
# /usr/TRIPLE/lib (and lib64, where mips64el keeps its loader), which no
# package of the target's architecture owns: Depends comes from the
# shlibs of that cross C library, less the architecture they name, which
# is the package's own.  Named as the host architecture, the target's is
# read with its own objdump, not the build machine's.
if(CPACK_VORN_CROSS_LIBDIR)
  set(dir ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
  file(MAKE_DIRECTORY ${dir}/debian)
  file(TOUCH ${dir}/debian/control)
  execute_process(
    COMMAND env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
            dpkg-shlibdeps -l${CPACK_VORN_CROSS_LIBDIR}
            -l${CPACK_VORN_CROSS_LIBDIR}64 -O ${CPACK_VORN_BINARY}
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed
    OUTPUT_VARIABLE depends ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${errors}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" depends "${depends}")
  string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" depends "${depends}")
  string(STRIP "${depends}" CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()
