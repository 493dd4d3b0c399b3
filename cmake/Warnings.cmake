# Warnings for the project's own targets. Errors only when asked for (CI and
# the developer presets), never forced on someone packaging the project.
option(MONITORS_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

set(MONITORS_WARNINGS
    -Wall
    -Wextra
    -Wpedantic
    -Wshadow            # a local hiding another
    -Wconversion        # silent narrowing of counts and sizes
    -Wsign-conversion
    -Wold-style-cast
    -Wnon-virtual-dtor
    -Wcast-align
    -Wdouble-promotion  # float arithmetic widened by accident
    -Wformat=2
    -Wimplicit-fallthrough)

function(monitors_warnings target)
    target_compile_options(${target} PRIVATE ${MONITORS_WARNINGS}
                           $<$<BOOL:${MONITORS_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()
