# Build settings shared by every target: warnings, sanitizers, the libusb dependency and the
# helpers that turn an entry into a program or a test.

set(VARCELLE_WARNINGS -Wall -Wextra -Werror)

# ccache, when present, lets build trees of several checkouts share their compiled objects.
find_program(VARCELLE_CCACHE ccache)
if(VARCELLE_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${VARCELLE_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VARCELLE_CCACHE})
endif()

if(VARCELLE_SANITIZER STREQUAL "address")
    set(VARCELLE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
elseif(VARCELLE_SANITIZER STREQUAL "thread")
    set(VARCELLE_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VARCELLE_SANITIZER STREQUAL "")
    message(FATAL_ERROR "VARCELLE_SANITIZER must be empty, address or thread")
endif()
if(VARCELLE_SAN_FLAGS)
    add_compile_options(${VARCELLE_SAN_FLAGS})
    add_link_options(${VARCELLE_SAN_FLAGS})
endif()

# libusb-1.0: Debian's package natively; on Windows a static build from Debian's source
# package (scripts/build-libusb-win.sh), cached in the build tree.
add_library(libusb_headers INTERFACE)
add_library(libusb_real INTERFACE)
if(WIN32)
    set(VARCELLE_LIBUSB_WIN_DIR "${CMAKE_BINARY_DIR}/third_party/libusb-win" CACHE PATH
        "Static libusb-1.0 for Windows")
    if(NOT EXISTS "${VARCELLE_LIBUSB_WIN_DIR}/lib/libusb-1.0.a")
        message(STATUS "Building libusb-1.0 for Windows from Debian's source package")
        execute_process(
            COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-libusb-win.sh ${VARCELLE_LIBUSB_WIN_DIR}
            RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "building libusb for Windows failed")
        endif()
    endif()
    target_include_directories(libusb_headers SYSTEM INTERFACE
        ${VARCELLE_LIBUSB_WIN_DIR}/include/libusb-1.0)
    target_link_libraries(libusb_real INTERFACE libusb_headers
        ${VARCELLE_LIBUSB_WIN_DIR}/lib/libusb-1.0.a)
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
    target_include_directories(libusb_headers SYSTEM INTERFACE ${LIBUSB_INCLUDE_DIRS})
    target_link_libraries(libusb_real INTERFACE libusb_headers PkgConfig::LIBUSB)
endif()

# Windows programs link the C and C++ runtimes statically so that each .exe runs alone.
if(WIN32)
    add_link_options(-static -static-libgcc -static-libstdc++)
    enable_language(RC)
endif()

# varcelle_program(NAME CONSOLE|GUI SOURCES...): a program with an embedded application
# manifest (execution level asInvoker) on Windows; console or GUI subsystem.
function(varcelle_executable name subsystem)
    add_executable(${name} ${ARGN})
    target_compile_options(${name} PRIVATE ${VARCELLE_WARNINGS})
    if(WIN32)
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/manifest.rc)
        set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/manifest.rc PROPERTIES
            OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/app.manifest)
        if(subsystem STREQUAL "GUI")
            target_link_options(${name} PRIVATE -mwindows)
        else()
            target_link_options(${name} PRIVATE -mconsole)
        endif()
    endif()
endfunction()
