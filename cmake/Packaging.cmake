# Installation in three parts, and a Debian package of each ("cpack -G DEB"
# in the build folder): the viewer; the tools, which need no window, OpenGL
# or ROS library; and the ROS bag bridge, which the tools run when it is
# there. dpkg-shlibdeps reads each package's library dependencies off its
# programs.
include(GNUInstallDirs)
set(VARDELLO_VERSION ${PROJECT_VERSION})

# Man pages go in compressed, each into the package of its program.
function(vardello_manpage page component)
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${gz}
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  add_custom_target(man-${page} ALL DEPENDS ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# Every package carries the copyright and the changelog in its own doc folder.
set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
function(vardello_docs package component)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

install(TARGETS Vardello RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT viewer)
vardello_manpage(Vardello.1 viewer)
vardello_docs(vardello viewer)

install(TARGETS vardello-rec simscene simscanner RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
foreach(page vardello-rec.1 simscene.1 simscanner.1)
  vardello_manpage(${page} tools)
endforeach()
# The service that watches zones, one instance per zones file.
install(FILES packaging/systemd/vardello-watch@.service DESTINATION lib/systemd/system COMPONENT tools)
# With the tools, so that the first command after installing them has a
# recording to read; the viewer recommends the tools.
install(FILES data/sample.rec DESTINATION ${CMAKE_INSTALL_DATADIR}/vardello COMPONENT tools)
vardello_docs(vardello-tools tools)

set(components viewer tools)
if(TARGET vardello-rosbag)
  # Not a command of its own: vardello-rec runs it.
  install(TARGETS vardello-rosbag RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vardello COMPONENT rosbag)
  vardello_docs(vardello-rosbag rosbag)
  list(APPEND components rosbag)
endif()

set(CPACK_PACKAGE_NAME vardello)
set(CPACK_PACKAGE_VERSION ${VARDELLO_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vardello developers <developers@vardello.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME vardello)
# SDL opens OpenGL at run time, so the viewer does not link it: named here.
set(CPACK_DEBIAN_VIEWER_PACKAGE_DEPENDS "libgl1")
set(CPACK_DEBIAN_VIEWER_PACKAGE_RECOMMENDS "vardello-tools")
set(CPACK_COMPONENT_VIEWER_DESCRIPTION "viewer for the scans of URG laser range finders
Vardello shows the scans of a two-dimensional laser range finder of the
URG family in an OpenGL window, live from its USB serial port or from a
recording, splits them into straight segments and watches a safety zone
clicked into the window. Its sample recording comes with vardello-tools.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vardello-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "vardello-rosbag")
# The sample recording was the viewer's before 0.3.0.
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES "vardello (<< 0.3.0)")
set(CPACK_DEBIAN_TOOLS_PACKAGE_BREAKS "vardello (<< 0.3.0)")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "headless tools for the scans of URG laser range finders
vardello-rec records the scans of a URG scanner (USB or Ethernet) into
recordings, and inspects, checks, cuts and exports them (CSV, the straight
segments of every scan), converts them to and from MCAP files of ROS 2
LaserScan messages (as Foxglove and ROS 2 read them) and imports CARMEN
logs. watch reports what enters zones, live or on a recording, as JSON
events (a systemd unit runs it as a service); serve shows the scans live
to Foxglove and in a browser. simscanner plays a scanner on a
pseudo-terminal or on TCP, simscene writes recordings of a simulated room,
and a sample recording comes with them. Nothing here needs a display,
OpenGL or ROS.")

set(CPACK_DEBIAN_ROSBAG_PACKAGE_NAME vardello-rosbag)
set(CPACK_DEBIAN_ROSBAG_PACKAGE_DEPENDS "vardello-tools (= ${VARDELLO_VERSION})")
set(CPACK_COMPONENT_ROSBAG_DESCRIPTION "ROS bag bridge for the recordings of Vardello
Converts the recordings of Vardello to and from ROS 1 bags of
sensor_msgs/LaserScan messages, through the ROS bag library. It is run by
vardello-rec to-rosbag and vardello-rec from-rosbag.")
include(CPack)
