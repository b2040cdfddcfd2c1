# The Qt-free network client library, qum_client_net (client/net): its own file, so the
# fuzz build (which has no Qt and no client folder) can make it too.
if(NOT TARGET qum_client_net)
  file(GLOB qum_client_net_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/net/*.cpp)
  if(qum_client_net_srcs)
    add_library(qum_client_net STATIC ${qum_client_net_srcs})
    target_include_directories(qum_client_net PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(qum_client_net PUBLIC qum_protocol)
  else()
    add_library(qum_client_net INTERFACE)
    target_include_directories(qum_client_net INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(qum_client_net INTERFACE qum_protocol)
  endif()
endif()
