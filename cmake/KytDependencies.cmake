# Third-party libraries, all from Debian packages (see scripts/packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(WINPR REQUIRED IMPORTED_TARGET winpr2)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(nlohmann_json 3.11 REQUIRED)

# mbed TLS 2.28 ships no pkg-config or CMake package on Debian 12.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(kyt_mbedtls INTERFACE)
target_include_directories(kyt_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(kyt_mbedtls INTERFACE ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# http-parser: the request line and header lines of signed requests (the public-key library); no pkg-config file.
find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(kyt_http_parser INTERFACE)
target_include_directories(kyt_http_parser SYSTEM INTERFACE ${HTTP_PARSER_INCLUDE_DIR})
target_link_libraries(kyt_http_parser INTERFACE ${HTTP_PARSER_LIBRARY})
# OpenSSL's libcrypto (libcurl's TLS back end): its base64 block codec for the public-key library.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Account checks of the sharer (PAM) and the user's sessions (logind).
pkg_check_modules(PAM REQUIRED IMPORTED_TARGET pam)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# nng 1.5: pair and publish/subscribe sockets over inproc and ipc for local IPC.
find_package(nng 1.5 REQUIRED)
# libmicrohttpd: the HTTP server of the local automation interface on the loopback address.
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
# Session recording: libvpx's VP8 encoder. Debian's libwebm ships only its reader (webm/webm_parser.h), no muxer
# headers, so recordings are muxed by the codec module itself and the tests read them back with libwebm's parser.
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
find_path(LIBWEBM_INCLUDE_DIR webm/webm_parser.h REQUIRED)
find_library(LIBWEBM_LIBRARY webm REQUIRED)
add_library(kyt_libwebm INTERFACE)
target_include_directories(kyt_libwebm SYSTEM INTERFACE ${LIBWEBM_INCLUDE_DIR})
target_link_libraries(kyt_libwebm INTERFACE ${LIBWEBM_LIBRARY})
# Image files: libpng's simplified API.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng16)
# oneTBB: the process-wide data-parallel pool of the GFWX codec and the pipelines.
find_package(TBB REQUIRED)
# Baselines of the GFWX benchmarks: libpng and OpenJPEG (lossless JPEG 2000).
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(OPENJP2 REQUIRED IMPORTED_TARGET libopenjp2)
# libjpeg-turbo: the raw-data interface of the JPEG coder, and TurboJPEG as the independent decoder and baseline of
# the tests and benchmarks.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# libyuv (image scaling, and the colour-conversion baseline of the benchmarks) ships no pkg-config file on Debian 12.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(kyt_libyuv INTERFACE)
target_include_directories(kyt_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(kyt_libyuv INTERFACE ${LIBYUV_LIBRARY})
# The desktop platform on X11: displays (RandR), capture (MIT-SHM, Damage), the cursor (XFixes), input (XTest),
# the changed-area regions of capture (FreeRDP's region16).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xrandr xdamage xfixes xtst)
pkg_check_modules(FREERDP REQUIRED IMPORTED_TARGET freerdp2)

# Qt 6 Widgets under the window-system seam (src/platform/ui), Qt Test for its tests.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Test)
# Without Qt Test's QT_TESTCASE_BUILDDIR and QT_TESTCASE_SOURCEDIR (for QFINDTESTDATA, which no test uses): their
# absolute paths would keep the compiler cache from serving the UI tests to checkouts in other folders.
get_target_property(kyt_qt_test_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER kyt_qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${kyt_qt_test_definitions}")

# The clipboard companion on X11: Xlib for the CLIPBOARD selection, XFixes for its owner-change notices.
pkg_check_modules(X11CLIP REQUIRED IMPORTED_TARGET x11 xfixes)
# The keyboard hook's X11 state: Xlib with its XKB calls (the lock indicators, the key map).
pkg_check_modules(X11KEYS REQUIRED IMPORTED_TARGET x11)
# libcbor: the CBOR messages between the exec channel's companion and the exec service.
pkg_check_modules(LIBCBOR REQUIRED IMPORTED_TARGET libcbor)

# The theme images of the "shared" resource bundle are drawn at build time from our SVG sources.
find_program(KYT_RSVG_CONVERT rsvg-convert REQUIRED)
