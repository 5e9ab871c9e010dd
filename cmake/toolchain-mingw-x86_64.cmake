# MinGW-w64 x86_64 (see TarnMingw.cmake).
set(TARN_WIN_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/TarnMingw.cmake)
