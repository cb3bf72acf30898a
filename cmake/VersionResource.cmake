# qv_add_version_resource(target): gives a program the project's version as its version
# resource (major, minor, release, build), which the running program reads back.
function(qv_add_version_resource target)
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(VERSION_${part} ${PROJECT_VERSION_${part}})
    if(NOT VERSION_${part})
      set(VERSION_${part} 0)
    endif()
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_resource.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_resource.cpp.in ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()
