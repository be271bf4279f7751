# Installation of the tools (binaries, manual page, licence) and its Debian
# package through CPack: `make install`, `make package`.
include(GNUInstallDirs)

install(TARGETS uflen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# uflen-mpi where MPI was found (then the package depends on Open MPI).
if(TARGET uflen-mpi)
  install(TARGETS uflen-mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_BINARY_DIR}/src/uflen.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The longest flow paths, installed and packaged with it.
install(TARGETS uflen-lfp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/src/lfp/uflen-lfp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian's place for a package's licence.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME uflen)
set(CPACK_PACKAGE_VENDOR "The uflen developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "uflen reads a D8 flow direction raster (any raster GDAL reads) and writes, for every cell, the length of the longest flow path that reaches it. It runs on all processors and needs 4 bytes of memory per cell.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # uflen_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The uflen developers")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Depends computed from the binary's shared libraries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python module in dist-packages, where built, wants Debian's NumPy; its
# files import xarray and rioxarray (uflen.xarray) and geopandas (the paths
# as a GeoDataFrame) only when asked to, and the QGIS provider under
# share/uflen/qgis runs in QGIS.
if(TARGET _uflen)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-xarray, python3-rioxarray, python3-geopandas, qgis")
else()
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qgis")
endif()
include(CPack)
