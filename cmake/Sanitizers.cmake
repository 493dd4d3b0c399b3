# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the
# project, programs included, so the tests exercise instrumented binaries.
option(MONITORS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# ThreadSanitizer, likewise (the tsan preset): the board's FUSE loop, its
# worker and the player's thread share its state.
option(MONITORS_THREAD_SANITIZER "Build with ThreadSanitizer" OFF)
# Instrumentation for libFuzzer (clang only; the fuzz preset), on top of the
# sanitizers above.
option(MONITORS_FUZZ "Build the fuzz targets (clang's libFuzzer)" OFF)

if(MONITORS_SANITIZE AND MONITORS_THREAD_SANITIZER)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer do not go together: pick one")
endif()
if(MONITORS_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(MONITORS_THREAD_SANITIZER)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
if(MONITORS_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "the fuzz targets need clang's libFuzzer (Debian: clang, "
                            "libclang-rt-14-dev): configure with the fuzz preset")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
