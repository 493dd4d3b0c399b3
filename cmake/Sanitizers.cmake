# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the
# project, programs included, so the tests exercise instrumented binaries.
option(MONITORS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(MONITORS_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
