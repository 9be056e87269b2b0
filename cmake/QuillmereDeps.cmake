# Third-party libraries, each found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(TBB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# Image codecs and the camera RAW decoder (thread-safe build) of the image library.
pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Model downloads and cloud requests: HTTPS through libcurl, digests and the
# tests' own HTTPS server through OpenSSL.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
if(QUILLMERE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUILLMERE_BENCH OR QUILLMERE_TESTS)
  find_package(benchmark REQUIRED)
endif()

# ONNX Runtime is not packaged for Debian 12; scripts/setup.sh unpacks it
# into third_party/onnxruntime. ORT_ROOT may point at another copy.
set(ORT_ROOT "${CMAKE_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "ONNX Runtime folder (include/, lib/)")
if(NOT EXISTS "${ORT_ROOT}/lib/libonnxruntime.so.1" OR NOT EXISTS "${ORT_ROOT}/include/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${ORT_ROOT}: run scripts/setup.sh")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_ROOT}/include")
# Executables find the library where set-up put it.
set(CMAKE_BUILD_RPATH "${ORT_ROOT}/lib")
set(CMAKE_INSTALL_RPATH "${ORT_ROOT}/lib")

# The application's shell (GTK 3 + WebKitGTK 4.1) and the decoder of its
# Brotli-compressed embedded page.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
