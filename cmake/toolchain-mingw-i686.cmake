# MinGW-w64 i686 (see TarnMingw.cmake).
set(TARN_WIN_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/TarnMingw.cmake)
