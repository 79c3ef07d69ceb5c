# Debian's hardening flags (stack protector, fortified libc calls, read-only relocations bound at
# start) for the packaged build, taken from dpkg-buildflags so they follow the distribution's
# defaults. CMake reads no CPPFLAGS, so the preprocessor flags go into the compile options too.
option(QUILLORY_DEBIAN_FLAGS "Build with dpkg-buildflags' hardening=+all flags" OFF)
if(QUILLORY_DEBIAN_FLAGS)
    find_program(QUILLORY_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                    ${QUILLORY_DPKG_BUILDFLAGS} --get ${kind}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(flags UNIX_COMMAND "${flags}")
        set(QUILLORY_DEB_${kind} ${flags})
    endforeach()
    add_compile_options(${QUILLORY_DEB_CPPFLAGS} ${QUILLORY_DEB_CXXFLAGS})
    add_link_options(${QUILLORY_DEB_LDFLAGS})
endif()
