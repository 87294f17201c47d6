# SPDX-License-Identifier: Apache-2.0
# Static linking of the third-party libraries, for the long-running agent.
#
# Debian ships most of the agent's dependencies both as shared objects and as static archives.
# Every shared object a process maps adds the pages it touches (plus the kernel's read-around) to
# its resident set, which for protobuf, abseil and libstdc++ comes to several MiB that the agent
# never uses. With AGENT_STATIC_DEPS the imported targets are pointed at the static archives
# instead (gRPC, for the tools that link it, at its variant without TLS), so the linker copies in
# only the objects that are referenced.

# Points every imported target of this directory at the static archive next to its shared object,
# where one exists.
function(agent_use_static_archives)
  get_property(targets DIRECTORY PROPERTY IMPORTED_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      # pkg-config targets carry the resolved library paths in their link interface.
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
      if(libs)
        set(swapped "")
        foreach(lib IN LISTS libs)
          agent_static_archive_for("${lib}" archive)
          list(APPEND swapped "${archive}")
        endforeach()
        set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${swapped}")
      endif()
      continue()
    endif()
    foreach(config "" _NONE _RELEASE _RELWITHDEBINFO _DEBUG _NOCONFIG)
      get_target_property(location ${t} IMPORTED_LOCATION${config})
      if(location)
        agent_static_archive_for("${location}" archive)
        if(NOT archive STREQUAL location)
          set_target_properties(${t} PROPERTIES IMPORTED_LOCATION${config} "${archive}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# The static archive for a shared object path (the path itself when there is none).
function(agent_static_archive_for path out)
  set(result "${path}")
  # The C runtime stays shared, and so do zlib and nghttp2 (which reads what servers send):
  # Debian's security updates reach them only through their shared libraries (its policy forbids
  # embedded copies).
  set(runtime m dl rt pthread c atomic gcc_s stdc++ z nghttp2)
  if(path MATCHES "^(-l)?([A-Za-z0-9_+]+)$" AND NOT CMAKE_MATCH_2 IN_LIST runtime)
    # A bare library name: look for its archive where the linker would look.
    set(name "${CMAKE_MATCH_2}")
    find_library(agent_static_${name} NAMES lib${name}.a)
    if(agent_static_${name})
      set(result "${agent_static_${name}}")
    endif()
  elseif(path MATCHES "^(.*/lib)([^/]+)\\.so(\\.[0-9.]+)?$" AND NOT CMAKE_MATCH_2 IN_LIST runtime)
    set(dir "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(name STREQUAL "grpc" OR name STREQUAL "grpc++")
      set(name "${name}_unsecure")
    endif()
    if(EXISTS "${dir}${name}.a")
      set(result "${dir}${name}.a")
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
